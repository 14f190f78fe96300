#pragma once
#include <cstdio>
#include <istream>
#include <string>

#include "lib/json.hpp"

namespace orvane::app {

// Turns one input line into the output line of its refusal, or nothing when
// the line is a well-formed call (then `id`, `command` and `args` are set).
std::string parse_call_line(const std::string& line, json::Value& id, std::string& command, json::Value& args);

// Runs until the input ends and every command in flight has answered.
int run_headless(std::istream& input, std::FILE* output);

}  // namespace orvane::app
