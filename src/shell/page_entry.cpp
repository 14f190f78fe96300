// The page module's entry (page_module.hpp).
#include "shell/page_module.hpp"
#include "shell/window.hpp"

// Default visibility lets dlsym find the entry. The caller owns the returned window and has to
// delete it; `error` is written only on failure.
extern "C" __attribute__((visibility("default"))) orvane::shell::PageWindow* orvane_open_page(
    const orvane::shell::PageOpening* opening, std::string* error) {
    auto opened = orvane::shell::open_page_window(*opening);
    if (!opened.ok()) {
        *error = opened.error();
        return nullptr;
    }
    return std::move(opened).value().release();
}
