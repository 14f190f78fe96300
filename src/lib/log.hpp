#pragma once
#include <string_view>

namespace orvane::log {

// Writes one line to standard error with a single write, so lines from
// several threads never interleave.
void line(std::string_view text);

// The playback benchmark's timing marks. With ORVANE_HOP_TRACE set in the
// environment, `hop` writes "orvane hop <name> <ms>" on the monotonic clock
// (CLOCK_MONOTONIC, as the benchmark's own clock); without it, nothing.
bool hop_trace_enabled();
void hop(std::string_view name);

}  // namespace orvane::log
