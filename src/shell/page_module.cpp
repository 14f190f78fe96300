#include "shell/page_module.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include <dlfcn.h>

#include "lib/log.hpp"

namespace orvane::shell {

namespace {

using Entry = PageWindow* (*)(const PageOpening*, std::string*);

// Beside the program (a build tree), else where the installation puts it
// relative to the program, whatever the prefix.
std::string module_path() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return page_module_file;
    const auto beside = program.parent_path() / page_module_file;
    if (std::filesystem::exists(beside, error)) return beside.string();
    return (program.parent_path() / ORVANE_PAGE_MODULE_FROM_PROGRAM / page_module_file).lexically_normal().string();
}

// Loaded on the main thread once the window has been drawn. A load on a
// thread of its own holds the dynamic loader's lock while it runs the
// libraries' constructors, and libsoup's opens the program through GModule
// (it looks for a second libsoup), which waits for GModule's lock; the main
// thread, holding that lock to load a module for the toolkit, waits for the
// loader's, and neither goes on. Even a load through GModule on the thread,
// which takes the locks in the same order, would gain nothing: the toolkit
// loads libraries as it realizes the window and would wait for the whole load.
class ModuleLoad {
public:
    void load() {
        if (loaded_) return;
        loaded_ = true;
        const std::string path = module_path();
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = dlerror();
            error_ = "cannot load the page module " + path + ": " + (why ? why : "unknown error");
        }
        log::hop("page module loaded");
    }

    Result<Entry> entry() {
        load();
        if (!handle_) return fail(error_);
        auto entry = reinterpret_cast<Entry>(dlsym(handle_, page_module_entry));
        if (!entry) return fail("the page module has no entry " + std::string(page_module_entry));
        return entry;
    }

private:
    bool loaded_ = false;
    void* handle_ = nullptr;  // never closed: the page's code runs until the process ends
    std::string error_;
};

}  // namespace

PageSource page_from_module() {
    auto load = std::make_shared<ModuleLoad>();
    PageSource page;
    page.prepare = [load] { load->load(); };
    page.open = [load](const PageOpening& opening) -> Result<std::unique_ptr<PageWindow>> {
        auto entry = load->entry();
        if (!entry.ok()) return fail(entry.error());
        std::string error;
        PageWindow* window = entry.value()(&opening, &error);
        if (!window) return fail(error);
        return std::unique_ptr<PageWindow>(window);
    };
    return page;
}

}  // namespace orvane::shell
