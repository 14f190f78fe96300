#pragma once
// The page module: the web view's code (window, bridge, asset scheme) in a
// shared object of its own, linked against WebKitGTK. The program does not
// link WebKitGTK: its libraries (well over a hundred) would be mapped and
// relocated before `main`, most of a second on a busy machine. It loads the
// module once its window has been drawn, and opens the page through the one
// entry below.
#include <string>

#include "shell/page_window.hpp"

// The module's entry: the page in `opening.shown`, or null with `error` set.
extern "C" orvane::shell::PageWindow* orvane_open_page(const orvane::shell::PageOpening* opening, std::string* error);

namespace orvane::shell {

inline constexpr const char* page_module_entry = "orvane_open_page";
inline constexpr const char* page_module_file = "liborvane-page.so";

// The page from the module beside the program (or where it is installed).
PageSource page_from_module();

}  // namespace orvane::shell
