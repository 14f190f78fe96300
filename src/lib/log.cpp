#include "lib/log.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace orvane::log {

void line(std::string_view text) {
    std::string out(text);
    out.push_back('\n');
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace orvane::log
