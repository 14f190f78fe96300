#include "lib/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane::process {

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string Outcome::status_text() const {
    if (exit_code) return "exit status: " + std::to_string(*exit_code);
    if (signal) {
        const char* abbrev = sigabbrev_np(*signal);
        std::string text = "signal: " + std::to_string(*signal);
        if (abbrev) text += std::string(" (SIG") + abbrev + ")";
        return text;
    }
    return "unknown status";
}

namespace {

struct Pipe {
    int read_end = -1, write_end = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = fds[0];
        write_end = fds[1];
        return true;
    }
    void close_both() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
        read_end = write_end = -1;
    }
};

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos && overrides.count(entry.substr(0, eq))) continue;
        env.push_back(std::move(entry));
    }
    for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
    return env;
}

struct Spawned {
    pid_t pid = -1;
    Pipe out, err;
};

Result<Spawned> start(const std::vector<std::string>& argv, const Options& options, bool detached) {
    if (argv.empty()) return fail("no program given");
    Spawned child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto cleanup = [&] {
        posix_spawn_file_actions_destroy(&actions);
        child.out.close_both();
        child.err.close_both();
    };
    auto wire = [&](Stream mode, int target, Pipe& pipe, bool input) -> bool {
        if (detached || mode == Stream::null || (input && mode == Stream::capture)) {
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0) == 0;
        }
        if (mode == Stream::capture) {
            if (!pipe.open()) return false;
            return posix_spawn_file_actions_adddup2(&actions, pipe.write_end, target) == 0;
        }
        return true;  // inherit
    };
    Pipe unused;
    if (!wire(options.stdin_mode, STDIN_FILENO, unused, true) ||
        !wire(options.stdout_mode, STDOUT_FILENO, child.out, false) ||
        !wire(options.stderr_mode, STDERR_FILENO, child.err, false)) {
        const int e = errno;
        cleanup();
        return fail(os_error_text(e));
    }
    // Nothing of ours but the three standard streams reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (detached) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_strings = merged_environment(options.environment);
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);

    const int rc = posix_spawnp(&child.pid, argv[0].c_str(), &actions, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (child.out.write_end >= 0) { ::close(child.out.write_end); child.out.write_end = -1; }
    if (child.err.write_end >= 0) { ::close(child.err.write_end); child.err.write_end = -1; }
    if (rc != 0) {
        child.out.close_both();
        child.err.close_both();
        return fail(os_error_text(rc));
    }
    return child;
}

void drain(Spawned& child, Outcome& outcome) {
    pollfd fds[2];
    std::string* sinks[2];
    int count = 0;
    if (child.out.read_end >= 0) { fds[count] = {child.out.read_end, POLLIN, 0}; sinks[count++] = &outcome.stdout_text; }
    if (child.err.read_end >= 0) { fds[count] = {child.err.read_end, POLLIN, 0}; sinks[count++] = &outcome.stderr_text; }
    int open = count;
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    child.out.read_end = child.err.read_end = -1;
}

}  // namespace

Result<Outcome> run(const std::vector<std::string>& argv, const Options& options) {
    ORVANE_TRY(child, start(argv, options, false));
    Outcome outcome;
    drain(child, outcome);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

Status spawn_detached(const std::vector<std::string>& argv, const Options& options) {
    ORVANE_TRY(child, start(argv, options, true));
    std::thread([pid = child.pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return success();
}

}  // namespace orvane::process
