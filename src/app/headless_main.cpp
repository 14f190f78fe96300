// The core without the window: one JSON command per line on standard input,
// one JSON answer or event per line on standard output.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <glib.h>

#include "app/core.hpp"
#include "app/headless.hpp"

int main() { return orvane::app::run_headless(std::cin, stdout); }
