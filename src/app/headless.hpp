#pragma once
#include <chrono>
#include <cstdio>
#include <istream>
#include <string>

#include "lib/json.hpp"

namespace orvane::app {

// Turns one input line into the output line of its refusal, or nothing when
// the line is a well-formed call (then `id`, `command` and `args` are set).
std::string parse_call_line(const std::string& line, json::Value& id, std::string& command, json::Value& args);

struct HeadlessOptions {
    // How long commands still running when the input ends may take to answer;
    // those that have not are then answered with an error, and the harness
    // ends. Long enough for what a piped session's commands take on a good day.
    std::chrono::milliseconds end_grace{std::chrono::seconds(15)};
};

// Runs until the input ends and every command in flight has answered, or
// the grace after the end of the input is over.
int run_headless(std::istream& input, std::FILE* output, const HeadlessOptions& options = {});

}  // namespace orvane::app
