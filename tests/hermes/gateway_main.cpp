// The fake gateway as a program of its own, for the fake `hermes gateway
// start` to run: listens on 127.0.0.1 until SIGTERM, and writes its port and
// pid to the files it is given once it accepts connections.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <unistd.h>

#include "tests/hermes/fake_gateway.hpp"

namespace {

void write_atomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    std::ofstream(temporary) << text;
    std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string port_file, pid_file;
    orvane::hermes::testing::FakeGatewayOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--port") options.port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
        else if (flag == "--port-file") port_file = argv[i + 1];
        else if (flag == "--pid-file") pid_file = argv[i + 1];
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        orvane::hermes::testing::FakeGateway gateway(options);
        if (!pid_file.empty()) write_atomically(pid_file, std::to_string(::getpid()));
        if (!port_file.empty()) write_atomically(port_file, std::to_string(gateway.port()));
        int received = 0;
        sigwait(&stop, &received);
    } catch (const std::exception& error) {
        std::cerr << "fake gateway: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
