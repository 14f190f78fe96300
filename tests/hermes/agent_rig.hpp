/*
 * Sets up and tears down the surroundings of one test. The constructor lays out a temporary tree
 * and points environment variables into it; the destructor undoes both. In between, a test scripts
 * the fake tools by writing files under `state` and learns what they did by reading files there,
 * where a missing file reads as empty and means "nothing yet". The environment belongs to the
 * whole process, so create a world before starting threads that read it, and let worlds overlap
 * only when nested.
 */
#pragma once
// A private world for the agent-setup tests: a fresh HOME, a directory of
// fake tools (`hermes`, `ss`) first on PATH, the fake tool's state directory,
// and the fake gateway program the fake `hermes gateway start` runs.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lib/json.hpp"
#include "tests/hermes/http_helpers.hpp"

namespace orvane::hermes::testing {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, not an error; `calls`, `process_gone` and
// the gateway getters rely on that.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces earlier content, and the temporary stream closes within the statement, so the text is
// written out before the function returns.
inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs one coroutine to its end on a private io_context.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    // Stays empty until the task returns, so T needs no default constructor.
    std::optional<T> outcome;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io,
        [&, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
            outcome.emplace(co_await std::move(task));
        },
        [&](std::exception_ptr error) { failure = error; });
    io.run();
    // Must come before the dereference: a task that threw has left `outcome` empty.
    if (failure) std::rethrow_exception(failure);
    return std::move(*outcome);
}

// Ended and reaped, or a zombie that nobody reaps in this container.
inline bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // The command name sits in parentheses and may itself hold spaces or `)`, so the state letter
    // is found from the last `)`. In `42 (a) b) Z 1` that is index 8, and index 10 holds `Z`. An
    // empty read means the process vanished after the `kill` check, which counts as gone.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

class AgentWorld {
public:
    AgentWorld() {
        // `mkdtemp` overwrites the X's in place, hence a writable string that then holds the real
        // path.
        std::string pattern = (fs::temp_directory_path() / "orvane-agent-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        home = root / "home";
        bin = root / "bin";
        state = root / "state";
        for (const auto& dir : {home, bin, state / "answers"}) fs::create_directories(dir);
        for (const char* tool : {"hermes", "ss"}) {
            fs::copy_file(fs::path(ORVANE_HERMES_FAKES_DIR) / tool, bin / tool);
            fs::permissions(bin / tool, fs::perms::owner_all);
        }
        // Has to precede the `setenv` calls, or the destructor would restore the test's values.
        remember("HOME");
        remember("PATH");
        remember("FAKE_HERMES_DIR");
        remember("FAKE_GATEWAY_BIN");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("FAKE_HERMES_DIR", state.c_str(), 1);
        ::setenv("FAKE_GATEWAY_BIN", ORVANE_FAKE_GATEWAY_BIN, 1);
    }
    ~AgentWorld() {
        // Comes first because the pid file is inside the tree deleted below.
        stop_started_gateway();
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // The `error_code` overload keeps a file system error from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A scripted answer for the arguments joined with "_".
    void answer(const std::string& key, const std::string& out, const std::string& err = "", int code = 0) {
        // Key `gateway_start` gives `gateway_start.out`, `.err` and `.code` in `answers`;
        // answering the same key again replaces all three.
        write_file(state / "answers" / (key + ".out"), out);
        write_file(state / "answers" / (key + ".err"), err);
        write_file(state / "answers" / (key + ".code"), std::to_string(code));
    }
    void answer_script(const std::string& key, const std::string& script) {
        write_file(state / "answers" / (key + ".sh"), script);
    }
    // Deletes only this world's copy; a lookup then goes on to `/usr/bin` and `/bin`.
    void remove_tool() { fs::remove(bin / "hermes"); }

    // Every call of the fake tool so far, oldest first.
    std::vector<json::Value> calls() const {
        std::vector<json::Value> entries;
        std::istringstream lines(read_file(state / "calls.jsonl"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) entries.push_back(json::Value::parse(line));
        return entries;
    }
    std::vector<std::vector<std::string>> argvs() const {
        std::vector<std::vector<std::string>> all;
        for (const auto& call : calls()) all.push_back(call.at("argv").get<std::vector<std::string>>());
        return all;
    }

    // Listing lines the fake `ss` prints.
    void list_sockets(const std::string& lines) { write_file(state / "ss.txt", lines + "\n"); }
    void set_state_file(const std::string& name, const std::string& text) { write_file(state / name, text); }

    // The constructor does not create `.hermes`; a test that uses `write_file` on this path gets
    // it made.
    fs::path config_file() const { return home / ".hermes" / "config.yaml"; }
    fs::path subscriptions_file() const { return home / ".hermes" / "webhook_subscriptions.json"; }

    // The pid of the gateway the fake tool started, once it listens.
    std::optional<pid_t> started_gateway_pid() const {
        const auto text = read_file(state / "gateway-pid");
        if (text.empty()) return std::nullopt;
        return static_cast<pid_t>(std::stoi(text));
    }
    std::optional<std::uint16_t> started_gateway_port() const {
        const auto text = read_file(state / "gateway-port");
        if (text.empty()) return std::nullopt;
        return static_cast<std::uint16_t>(std::stoi(text));
    }
    void stop_started_gateway() {
        if (auto pid = started_gateway_pid()) {
            ::kill(*pid, SIGTERM);
            wait_until([&] { return process_gone(*pid); }, std::chrono::seconds(5));
            // Without these files both getters return nothing, so a second stop, such as the
            // destructor's, does nothing.
            fs::remove(state / "gateway-pid");
            fs::remove(state / "gateway-port");
        }
    }

    fs::path root, home, bin, state;

private:
    void remember(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        // Copies the text, since a later `setenv` may invalidate the pointer; `nullopt` keeps an
        // unset variable distinct from an empty one.
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvane::hermes::testing
