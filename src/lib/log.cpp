/*
 * Writes lines straight to the standard error descriptor, and timing marks through the same
 * function when they are switched on.
 */
#include "lib/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace orvane::log {

void line(std::string_view text) {
    std::string out(text);
    out.push_back('\n');
    const char* p = out.data();
    std::size_t left = out.size();
    // A short write leaves a rest, which the next round sends.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            // Interrupted before a byte was written, so it tries again; other errors drop the rest
            // of the line.
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

bool hop_trace_enabled() {
    // Looked up once, so later changes to the environment have no effect.
    static const bool enabled = std::getenv("ORVANE_HOP_TRACE") != nullptr;
    return enabled;
}

void hop(std::string_view name) {
    if (!hop_trace_enabled()) return;
    using namespace std::chrono;
    const double ms = duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
    char at[32];
    std::snprintf(at, sizeof at, " %.3f", ms);
    line("orvane hop " + std::string(name) + at);
}

}  // namespace orvane::log
