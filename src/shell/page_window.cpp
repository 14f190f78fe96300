#include "shell/page_window.hpp"

#include "lib/log.hpp"

namespace orvane::shell {

void WindowEventSink::emit(std::string_view name, std::string payload_json) {
    MainThread* main = main_.load();
    if (!main) return;
    // The agent's events are the benchmark's; the level events are too many to mark.
    const bool marked = log::hop_trace_enabled() && name.starts_with("agent.");
    if (marked) log::hop("event " + std::string(name) + " emitted");
    main->post([this, marked, name = std::string(name), payload = std::move(payload_json)] {
        if (marked) log::hop("event " + name + " delivered");
        if (window_) window_->deliver(name, payload);
    });
}

}  // namespace orvane::shell
