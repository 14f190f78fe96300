// The core without the window: one JSON command per line on standard input,
// one JSON answer or event per line on standard output.
//
//   orvane-headless [--end-grace-ms=N]
//
// N: how long commands still running when the input ends may take to answer.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "app/headless.hpp"

int main(int argc, char** argv) {
    orvane::app::HeadlessOptions options;
    constexpr std::string_view grace_flag = "--end-grace-ms=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        unsigned long grace = 0;
        const char* end = arg.data() + arg.size();
        if (arg.substr(0, grace_flag.size()) == grace_flag &&
            std::from_chars(arg.data() + grace_flag.size(), end, grace).ptr == end && arg.size() > grace_flag.size()) {
            options.end_grace = std::chrono::milliseconds(grace);
            continue;
        }
        std::fprintf(stderr, "usage: orvane-headless [--end-grace-ms=N]\n");
        return 2;
    }
    return orvane::app::run_headless(std::cin, stdout, options);
}
