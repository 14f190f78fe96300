#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "lib/app.hpp"

namespace orvane::app {

// Only these schemes ever leave the application for the desktop's handler.
bool is_openable_url(std::string_view url);

// Opens through GIO's default handler, the URL passed as one argument.
std::unique_ptr<UrlOpener> make_url_opener();

// Exit and restart; `quit` ends the main loop with the given status.
std::unique_ptr<ProcessControl> make_process_control(std::function<void(int)> quit);

}  // namespace orvane::app
