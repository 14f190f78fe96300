#include "app/plugins.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <linux/close_range.h>
#include <unistd.h>

#include <gio/gio.h>

#include "lib/text.hpp"

extern char** environ;

namespace orvane::app {

bool is_openable_url(std::string_view url) {
    const std::string lower = text::to_lower_ascii(text::trim(url));
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"})
        if (lower.rfind(scheme, 0) == 0) return true;
    return false;
}

namespace {

class GioUrlOpener : public UrlOpener {
public:
    Status open(const std::string& url) override {
        if (!is_openable_url(url)) return fail("refused to open a URL whose scheme is not http, https, mailto or tel");
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::string cause = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            return fail("failed to open URL: " + cause);
        }
        return success();
    }
};

class ProcessPlugin : public ProcessControl {
public:
    explicit ProcessPlugin(std::function<void(int)> quit) : quit_(std::move(quit)) {}
    void exit(int code) override { quit_(code); }
    void restart() override {
        char path[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) return;
        path[n] = '\0';
        // Sockets and files opened without close-on-exec (the callback
        // server's listener among them) must not outlive this image, or the
        // new one finds its port still taken.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        char* const argv[] = {path, nullptr};
        ::execve(path, argv, environ);
    }

private:
    std::function<void(int)> quit_;
};

}  // namespace

std::unique_ptr<UrlOpener> make_url_opener() { return std::make_unique<GioUrlOpener>(); }

std::unique_ptr<ProcessControl> make_process_control(std::function<void(int)> quit) {
    return std::make_unique<ProcessPlugin>(std::move(quit));
}

}  // namespace orvane::app
