/*
 * Runs programs, either to their end with bounded output capture or detached. start prepares
 * streams, signals and environment and spawns the child. run then loops: it checks whether the
 * child has ended, lets Deadline send signals when time is up or a stop is requested, and lets
 * Drain move pipe data into BoundedOutput. Reading has to go on during the wait, because a child
 * blocked on a full pipe would not exit. Afterwards the child is reaped, and a stop is reported
 * ahead of a timeout, and a timeout ahead of the exit status.
 */
#include "lib/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/text.hpp"

extern char** environ;

namespace orvane::process {

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string Outcome::status_text() const {
    if (exit_code) return "exit status: " + std::to_string(*exit_code);
    if (signal) {
        // Gives the name without its prefix, such as KILL for 9, which makes "signal: 9
        // (SIGKILL)"; it is null for a number it does not know.
        const char* abbrev = sigabbrev_np(*signal);
        std::string text = "signal: " + std::to_string(*signal);
        if (abbrev) text += std::string(" (SIG") + abbrev + ")";
        return text;
    }
    return "unknown status";
}

namespace {

// An end of -1 is not open or now belongs to someone else, so close_both can run more than once.
// There is no destructor; the holder has to close the ends.
struct Pipe {
    int read_end = -1, write_end = -1;
    bool open() {
        int fds[2];
        // Close-on-exec is set as the pipe is made, so a program started by another thread at that
        // moment cannot inherit an end and hold the pipe open.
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
        // The inherited entry is dropped rather than left beside its override, because a lookup
        // usually takes the first match and would find the old value.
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

bool holds_nul(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
    auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    for (const auto& argument : argv)
        if (has_nul(argument)) return true;
    for (const auto& [key, value] : environment)
        if (has_nul(key) || has_nul(value)) return true;
    return false;
}

// On success the caller owns the read ends of the captured streams and has to wait for the pid.
Result<Spawned> start(const std::vector<std::string>& argv, const Options& options, bool detached) {
    if (argv.empty()) return fail("no program given");
    // A C string would end at the NUL and run something else than was asked.
    if (holds_nul(argv, options.environment)) return fail("argument contains a NUL byte");
    Spawned child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto cleanup = [&] {
        posix_spawn_file_actions_destroy(&actions);
        child.out.close_both();
        child.err.close_both();
    };
    // Adds the file action for one stream. The child performs actions in the order they were
    // added, so these must come before the closefrom below, which closes the pipe ends they copy
    // from.
    auto wire = [&](Stream mode, int target, Pipe& pipe, bool input) -> bool {
        // A detached child gets /dev/null on its three streams whatever the options say, and so
        // does an input set to capture.
        if (detached || mode == Stream::null || (input && mode == Stream::capture)) {
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0) == 0;
        }
        if (mode == Stream::capture) {
            if (!pipe.open()) return false;
            // The copy made by dup2 does not carry close-on-exec, so it survives the exec while
            // the original ends do not.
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
    // Ignored signals stay ignored across an exec. With the default action back, a child that
    // writes to a closed pipe is ended by SIGPIPE.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The blocked signals of the calling thread would be inherited as well, and a blocked SIGTERM
    // would not reach the child.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A new session takes the child away from our controlling terminal and process group, so
    // signals sent to those do not reach it.
    if (detached) flags |= POSIX_SPAWN_SETSID;
    // A group of its own lets a deadline or a stop end the child and whatever it started.
    else if (options.deadline || options.stop.stop_possible()) flags |= POSIX_SPAWN_SETPGROUP;
    // The group attribute keeps its default of 0, which makes the child's pid the group id;
    // Deadline relies on that.
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    // The pointers refer to the strings in argv, and those below to env_strings, so neither may
    // change before the spawn.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_strings = merged_environment(options.environment);
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);

    const int rc = posix_spawnp(&child.pid, argv[0].c_str(), &actions, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. A write end left open here would keep the read end from
    // ever reaching end of file.
    if (child.out.write_end >= 0) {
        ::close(child.out.write_end);
        child.out.write_end = -1;
    }
    if (child.err.write_end >= 0) {
        ::close(child.err.write_end);
        child.err.write_end = -1;
    }
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        child.out.close_both();
        child.err.close_both();
        return fail(os_error_text(rc));
    }
    return child;
}

using Clock = std::chrono::steady_clock;

// Escalation after a deadline or a stop: TERM to the group, then KILL, then
// give up on pipes that something outside the group still holds.
class Deadline {
public:
    // Without a deadline the first step lies at the end of time, and only a stop request can bring
    // it about.
    Deadline(const Options& options, pid_t group)
        : group_(group),
          grace_(options.kill_grace),
          stop_(options.stop),
          next_(options.deadline ? Clock::now() + *options.deadline : Clock::time_point::max()) {}

    // True from the first step on, whether a deadline or a stop caused it, so run asks stopped()
    // first.
    bool expired() const { return step_ > 0; }
    bool stopped() const { return stopped_; }
    bool given_up() const { return step_ > 2; }
    Clock::time_point next() const { return next_; }

    // Takes the next step once its time has come; a stop brings the first one forward.
    void check(Clock::time_point now) {
        // A stop counts only before the first step; once the deadline has sent SIGTERM, the result
        // stays a timeout.
        if (step_ == 0 && stop_.stop_requested()) {
            stopped_ = true;
            next_ = now;
        }
        if (now < next_ || given_up()) return;
        // A negative pid addresses the whole group. start makes that group whenever there is a
        // deadline or a possible stop, and nothing else leads here.
        if (step_ == 0) ::kill(-group_, SIGTERM);
        else if (step_ == 1) ::kill(-group_, SIGKILL);
        ++step_;
        // With a deadline of 10 s and a grace of 2 s, SIGTERM goes out at about 10 s, SIGKILL at
        // 12 s, and giving up follows at 14 s.
        next_ = now + grace_;
    }

private:
    pid_t group_;
    std::chrono::milliseconds grace_;
    std::stop_token stop_;
    Clock::time_point next_;
    // Steps taken so far: 1 after SIGTERM, 2 after SIGKILL, 3 once given up.
    int step_ = 0;
    bool stopped_ = false;
};

// A running child is looked at now and then: it may end while a descendant
// keeps its pipes open, or close them and keep running. A stop request is
// looked for as often.
int poll_timeout(Clock::time_point until, bool look_often) {
    constexpr int check_ms = 20;
    // For poll, -1 means to wait without limit.
    if (until == Clock::time_point::max()) return look_often ? check_ms : -1;
    // Rounded up, since rounding down would give 0 during the last fraction of a millisecond and
    // make the loop spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    // A time already past becomes 0, because poll would take a negative number as no limit; the
    // upper bound keeps the cast within int.
    const int bounded = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    return look_often ? std::min(bounded, check_ms) : bounded;
}

// One captured stream, kept within its bound: the first half of the bound
// as it came, then a window over the latest bytes.
class BoundedOutput {
public:
    // At least 1, so even a limit of 0 keeps the first and the last byte.
    explicit BoundedOutput(std::size_t limit) : half_(std::max<std::size_t>(limit / 2, 1)) {}

    void append(const char* bytes, std::size_t count) {
        total_ += count;
        // What still fits in the head: with half_ 50 and 40 bytes held, 30 new ones split into 10
        // for the head and 20 for the tail.
        const std::size_t to_head = std::min(count, half_ - std::min(half_, head_.size()));
        head_.append(bytes, to_head);
        // The tail may reach twice half_ before it is cut back, so a trim moves half_ bytes only
        // after more than that many have arrived.
        tail_.append(bytes + to_head, count - to_head);
        // Trimmed now and then rather than on every read.
        if (tail_.size() > 2 * half_) tail_.erase(0, tail_.size() - half_);
    }

    // With a limit of 100 and 250 bytes received, this returns the first 50, a notice of 150 bytes
    // left out, and the last 50.
    std::string take() {
        if (tail_.size() > half_) tail_.erase(0, tail_.size() - half_);
        const std::uint64_t kept = head_.size() + tail_.size();
        if (kept == total_) return head_ + tail_;
        return head_ + "\n[... " + std::to_string(total_ - kept) + " bytes of output left out ...]\n" + tail_;
    }

private:
    std::size_t half_;
    std::string head_;
    std::string tail_;
    std::uint64_t total_ = 0;
};

struct Drain {
    pollfd fds[2];
    // These point at the sinks in the same object, so a Drain must stay where it was built.
    BoundedOutput* sinks[2];
    BoundedOutput out_sink, err_sink;
    int count = 0;
    int open = 0;

    Drain(Spawned& child, std::size_t limit) : out_sink(limit), err_sink(limit) {
        if (child.out.read_end >= 0) add(child.out.read_end, out_sink);
        if (child.err.read_end >= 0) add(child.err.read_end, err_sink);
        // Drain owns the read ends from here on; clearing them leaves one place that closes them.
        child.out.read_end = child.err.read_end = -1;
    }
    ~Drain() { close_all(); }
    void add(int fd, BoundedOutput& sink) {
        fds[count] = {fd, POLLIN, 0};
        sinks[count++] = &sink;
        ++open;
    }
    // Once the child has exited, what it wrote is already in the pipes; a
    // descendant that still writes is read only for a bounded while.
    void read_what_is_left() {
        // 64 rounds of one 64 KiB read take at most 4 MiB from each stream.
        for (int round = 0; open > 0 && round < 64; ++round)
            if (!read_ready(0)) break;
    }
    void close_all() {
        for (int i = 0; i < count; ++i)
            if (fds[i].fd >= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        open = 0;
    }
    // False when nothing was ready within the timeout.
    bool read_ready(int timeout_ms) {
        // poll skips negative descriptors, so a closed stream keeps its slot and fds[i] still
        // belongs to sinks[i].
        if (::poll(fds, static_cast<nfds_t>(count), timeout_ms) <= 0) return false;
        char buffer[65536];
        for (int i = 0; i < count; ++i) {
            // A hang-up without data must be read too: the read returns 0, and that is what closes
            // the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // One read per poll, because the descriptors are blocking and a second read could wait
            // for data.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        return true;
    }
};

void record_status(int status, Outcome& outcome) {
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
}

}  // namespace

std::string timed_out_text(std::chrono::milliseconds deadline) {
    return "timed out after " + text::seconds_text(deadline) + " seconds";
}

Result<Outcome> run(const std::vector<std::string>& argv, const Options& options) {
    if (options.stop.stop_requested()) return fail(std::string(stopped_text));
    ORVANE_TRY(child, start(argv, options, false));
    Outcome outcome;
    Drain drain(child, options.max_output_bytes);
    Deadline deadline(options, child.pid);
    bool exited = false;
    int status = 0;
    while (!deadline.given_up()) {
        if (!exited) {
            const pid_t waited = ::waitpid(child.pid, &status, WNOHANG);
            if (waited == child.pid) exited = true;
            else if (waited < 0 && errno != EINTR) return fail(os_error_text(errno));
        }
        if (exited) {
            // End of file is not awaited, since a descendant may hold the pipes long after the
            // child has gone.
            drain.read_what_is_left();
            break;
        }
        deadline.check(Clock::now());
        const int timeout_ms = poll_timeout(deadline.next(), !exited || options.stop.stop_possible());
        // With no stream left to poll, the sleep keeps the loop from spinning while the child runs
        // on.
        if (drain.open > 0) drain.read_ready(timeout_ms);
        else if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    }
    drain.close_all();
    outcome.stdout_text = drain.out_sink.take();
    outcome.stderr_text = drain.err_sink.take();
    // Given up only after SIGKILL, which the child cannot outlast.
    while (!exited) {
        if (::waitpid(child.pid, &status, 0) == child.pid) exited = true;
        else if (errno != EINTR) return fail(os_error_text(errno));
    }
    // Asked before expired(), which is true after a stop as well: options.deadline may then be
    // empty and must not be dereferenced.
    if (deadline.stopped()) return fail(std::string(stopped_text));
    if (deadline.expired()) return fail(timed_out_text(*options.deadline));
    record_status(status, outcome);
    return outcome;
}

// Success means that the program was started; its exit status is discarded.
Status spawn_detached(const std::vector<std::string>& argv, const Options& options) {
    ORVANE_TRY(child, start(argv, options, true));
    // An ended child stays a zombie until it is waited for. The thread holds just a copy of the
    // pid, so it can outlive this call.
    std::thread([pid = child.pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return success();
}

}  // namespace orvane::process
