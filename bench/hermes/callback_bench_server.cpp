// Runs the callback server on the asynchronous runtime with events dropped,
// for load tests: prints the port and the process id, then serves until
// standard input ends.
#include <iostream>
#include <string>

#include "hermes/callback.hpp"
#include "lib/runtime.hpp"

namespace {

class DroppedEvents : public orvane::EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

class NoMainThread : public orvane::MainThread {
public:
    void post(std::function<void()>) override {}
};

}  // namespace

int main(int argc, char** argv) {
    const std::string secret = argc > 1 ? argv[1] : "bench-secret";
    DroppedEvents events;
    NoMainThread main_thread;
    orvane::AsyncRuntime runtime(4);
    orvane::AppHandle app(events, main_thread, runtime.io());
    orvane::hermes::callback::CallbackServerState state;
    auto info = orvane::hermes::callback::start_callback_server(app, state, secret, 0);
    if (!info.ok()) {
        std::cerr << info.error() << "\n";
        return 1;
    }
    std::cout << info->port << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {}
    runtime.stop();
    return 0;
}
