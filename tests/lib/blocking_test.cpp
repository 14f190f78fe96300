/*
 * Runs blocking work through on_own_thread inside detached coroutines and checks how it ends: by
 * itself, by an exception, through end_blocking_work, or with the destruction of its io_context.
 * Results leave the coroutines through an Outcome or atomic flags, which the test thread polls
 * with wait_until. The tool tests start a real shell that writes its pids to files in a scratch
 * directory, and then judge those processes by signal and by /proc.
 */
#include "lib/blocking.hpp"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lib/process.hpp"
#include "lib/runtime.hpp"
#include "tests/hermes/http_helpers.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using hermes::testing::wait_until;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Threads of this process now.
std::size_t thread_count() {
    std::size_t count = 0;
    // The kernel lists one entry per thread here, so counting entries counts threads.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Ended and reaped, or a zombie that nobody reaps in this container.
bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the pid can be signalled. A zombie still
    // passes, hence the look at its state below.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain a parenthesis or spaces, so
    // the search runs from the end. In "42 (sh) Z 1" the last one is at index 6 and the state
    // letter at 8, which is close + 2.
    const auto close = stat.rfind(')');
    // A stat file that can no longer be read gives an empty text, and that counts as gone too.
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// A scratch directory where a child writes its pid.
class PidFiles {
public:
    PidFiles() {
        // mkdtemp overwrites the six X in place, so the pattern must be a writable string and
        // holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "orvane-blocking-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~PidFiles() {
        // A failed test can leave the sleeping processes behind. They are killed before the
        // directory goes, because their pids are known only from its files.
        for (const char* name : {"child", "grandchild"})
            if (auto pid = read(name)) ::kill(*pid, SIGKILL);
        fs::remove_all(root_);
    }
    std::string path(const char* name) const { return (root_ / name).string(); }
    std::optional<pid_t> read(const char* name) const {
        const std::string text = read_file(path(name));
        // The shell's echo ends the pid with a newline, so text without one is not there yet or
        // half written: "123" gives nothing, "123\n" gives 123.
        if (text.empty() || text.back() != '\n') return std::nullopt;
        return static_cast<pid_t>(std::stoi(text));
    }
    // Waits for the child to write it.
    pid_t await(const char* name) const {
        // If the wait fails, the test is marked as failed but runs on, with -1 as the pid.
        EXPECT_TRUE(wait_until([&] { return read(name).has_value(); })) << name << " never started";
        return read(name).value_or(-1);
    }

private:
    fs::path root_;
};

// The text a coroutine resumed with, set on a worker and read by the test.
class Outcome {
public:
    void set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    // Returns a copy made under the lock, so the caller holds nothing that a later set could
    // change. Empty until the first set.
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

// Sets its flag when the coroutine frame holding it is destroyed.
struct FrameMarker {
    // Points outside the frame, and the flag must outlive the frame.
    std::atomic<bool>* gone;
    ~FrameMarker() { *gone = true; }
};

// A tool run the way the sign-in runs it: on its own thread, stoppable,
// with a grandchild in its group that waits as long as the tool does.
void start_tool_run(asio::io_context& io, const PidFiles& pids, std::string body, Outcome& outcome) {
    // $! is the pid of the background sleep and $$ that of the shell. Both are written before the
    // body starts, so the body may block or loop for good.
    const std::string script =
        "sleep 600 & echo $! >" + pids.path("grandchild") + "; echo $$ >" + pids.path("child") + "; " + body;
    // The function returns before the coroutine is done. The script is therefore captured by
    // value, while the outcome is a reference that the caller must keep alive.
    asio::co_spawn(
        io,
        [script, &outcome]() -> asio::awaitable<void> {
            // The stop token is the link between the two sides: ending the blocking work requests
            // a stop on it, and process::run watches it through its options.
            auto work = [script](std::stop_token stop) {
                process::Options options;
                options.stop = stop;
                options.kill_grace = std::chrono::milliseconds(300);
                return process::run({"sh", "-c", script}, options);
            };
            auto result = co_await on_own_thread(std::move(work));
            // A stopped run comes back as a failure, so its text is the error. A run that ended by
            // itself would give "exit " and its status instead.
            outcome.set(result.ok() ? "exit " + result->status_text() : result.error());
        },
        asio::detached);
}

TEST(EndingBlockingWork, EndsTheToolsGroupAndResumesTheCoroutineWithTheCause) {
    struct Case {
        const char* name;
        std::string body;
    };
    // In the first case the shell waits for its background sleep and dies of SIGTERM. In the
    // second the trap discards SIGTERM and the loop goes on, so only a forced kill can end it.
    const Case cases[] = {
        {"a tool that ends on SIGTERM", "wait"},
        {"a tool that ignores SIGTERM", "trap '' TERM; while :; do sleep 0.05; done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PidFiles pids;
        Outcome outcome;
        AsyncRuntime runtime{2};
        start_tool_run(runtime.io(), pids, c.body, outcome);
        const pid_t child = pids.await("child");
        const pid_t grandchild = pids.await("grandchild");
        // Shows that the tool was running before the end, so that the later checks cannot pass on
        // one that never lived.
        ASSERT_FALSE(process_gone(child));

        end_blocking_work(runtime.io());
        EXPECT_TRUE(wait_until([&] { return outcome.get().has_value(); }));
        EXPECT_EQ(outcome.get(), std::string(process::stopped_text));
        // Needs no waiting: the outcome is set only after process::run has returned, and the child
        // must be gone by then. The grandchild is not a child of this process and may vanish a
        // little later.
        EXPECT_TRUE(process_gone(child));
        EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
    }
}

TEST(EndingBlockingWork, TheIoContextGoingAwayEndsTheWorkToo) {
    PidFiles pids;
    Outcome outcome;
    pid_t child = -1;
    {
        asio::io_context io;
        // Keeps io.run() from returning for lack of work if the worker gets there before the
        // coroutine is spawned.
        auto busy = asio::make_work_guard(io);
        std::thread worker([&] { io.run(); });
        start_tool_run(io, pids, "wait", outcome);
        child = pids.await("child");
        // Stopping only halts the handlers, and the tool may still run. The worker is joined
        // before the scope closes, because an io_context must not be destroyed while a thread runs
        // it; its destruction then has to end the work.
        io.stop();
        worker.join();
    }
    EXPECT_TRUE(process_gone(child));
    EXPECT_FALSE(outcome.get().has_value()) << "nothing runs on a stopped io_context";
}

TEST(EndingBlockingWork, WorkThatDoesNotStopIsLetGoOfAndNeverTouchesTheGoneRuntime) {
    // These live outside the runtime's scope because the work's thread still reads and sets them
    // after the runtime has gone.
    std::atomic<bool> started = false, release = false, returned = false, resumed = false, frame_gone = false;
    // Taken before the runtime starts its threads, as the count to come back to at the end.
    const std::size_t threads_before = thread_count();
    {
        AsyncRuntime runtime{1};
        asio::co_spawn(
            runtime.io(),
            [&]() -> asio::awaitable<void> {
                FrameMarker marker{&frame_gone};
                // Takes no stop token, so nothing but release can end it.
                auto work = [&] {
                    started = true;
                    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    returned = true;
                    return 1;
                };
                co_await on_own_thread(std::move(work));
                resumed = true;
            },
            asio::detached);
        ASSERT_TRUE(wait_until([&] { return started.load(); }));
        // The work cannot finish while release is false, so the 50 ms run out and the call has to
        // give up on the thread.
        end_blocking_work(runtime.io(), std::chrono::milliseconds(50));
        // The coroutine is unwound on its own executor, never resumed.
        EXPECT_TRUE(wait_until([&] { return frame_gone.load(); }));
        runtime.stop();
    }
    // The runtime is gone; the thread finishes now and must leave it alone.
    release = true;
    ASSERT_TRUE(wait_until([&] { return returned.load(); }));
    // Whatever the work's thread does after the work, it has done once it is gone.
    ASSERT_TRUE(wait_until([&] { return thread_count() == threads_before; }));
    // Read only after the work's thread has ended, when nothing is left that could still resume
    // the coroutine.
    EXPECT_FALSE(resumed);
}

// A coroutine that asks for one piece of blocking work.
struct AskingCoroutine {
    // The marker is the first local of the frame and so the last to go. Once frame_gone is set,
    // the other two flags are final.
    std::atomic<bool> ran = false, resumed = false, frame_gone = false;

    // The coroutine keeps a pointer to this object, so the object must stay in place until
    // frame_gone is set.
    void start(asio::io_context& io) {
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                FrameMarker marker{&frame_gone};
                auto work = [this] {
                    ran = true;
                    return 1;
                };
                co_await on_own_thread(std::move(work));
                resumed = true;
            },
            asio::detached);
    }
};

TEST(EndingBlockingWork, WorkAskedForAfterTheEndNeverStartsUntilResumed) {
    AsyncRuntime runtime{1};
    end_blocking_work(runtime.io());
    AskingCoroutine refused;
    refused.start(runtime.io());
    // The refused coroutine is unwound at its co_await: the frame goes, but neither other flag is
    // set.
    EXPECT_TRUE(wait_until([&] { return refused.frame_gone.load(); }));
    EXPECT_FALSE(refused.ran);
    EXPECT_FALSE(refused.resumed);

    // A restart that did not happen takes work again.
    resume_blocking_work(runtime.io());
    // A fresh object, since frame_gone of the first is already true and would end the next wait at
    // once.
    AskingCoroutine taken;
    taken.start(runtime.io());
    EXPECT_TRUE(wait_until([&] { return taken.frame_gone.load(); }));
    EXPECT_TRUE(taken.ran);
    EXPECT_TRUE(taken.resumed);
}

TEST(EndingBlockingWork, WorkGoesOnAsBeforeUntilTheEnd) {
    AsyncRuntime runtime{1};
    Outcome outcome;
    asio::co_spawn(
        runtime.io(),
        [&]() -> asio::awaitable<void> {
            auto work = [](std::stop_token stop) {
                process::Options options;
                options.stop = stop;
                return process::run({"sh", "-c", "echo done"}, options);
            };
            auto result = co_await on_own_thread(std::move(work));
            outcome.set(result.ok() ? result->stdout_text : result.error());
        },
        asio::detached);
    EXPECT_TRUE(wait_until([&] { return outcome.get().has_value(); }));
    // The newline comes from echo and is kept in stdout_text.
    EXPECT_EQ(outcome.get(), std::string("done\n"));
}

// An exception on a thread of its own would end the process; the awaiting
// coroutine gets a failure instead, or the empty value of work that cannot fail.
TEST(EndingBlockingWork, WorkThatThrowsFailsInsteadOfEndingTheProcess) {
    AsyncRuntime runtime{1};
    Outcome outcome;
    std::atomic<bool> empty_value{false};
    asio::co_spawn(
        runtime.io(),
        [&]() -> asio::awaitable<void> {
            // A Result can carry a cause, so the exception's text arrives as its error, after
            // "failed to run: ".
            auto failing = []() -> Result<std::string> { throw std::bad_alloc(); };
            auto result = co_await on_own_thread(std::move(failing));
            // An optional has no room for a cause, so this failure looks the same as a lookup that
            // found nothing.
            auto lookup = []() -> std::optional<std::string> { throw std::runtime_error("lookup fault"); };
            auto found = co_await on_own_thread(std::move(lookup));
            // Stored before the outcome is set, because the test waits for the outcome and then
            // reads this flag.
            empty_value = !found.has_value();
            outcome.set(result.ok() ? result.value() : result.error());
        },
        asio::detached);
    EXPECT_TRUE(wait_until([&] { return outcome.get().has_value(); }));
    EXPECT_EQ(outcome.get(), std::string("failed to run: std::bad_alloc"));
    EXPECT_TRUE(empty_value);
}

TEST(StoppedProcessRun, AStopAskedBeforeTheStartRunsNothing) {
    PidFiles pids;
    std::stop_source stop;
    stop.request_stop();
    process::Options options;
    options.stop = stop.get_token();
    auto result = process::run({"sh", "-c", "echo $$ >" + pids.path("child")}, options);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), process::stopped_text);
    // Writing this file is all the command does, so its absence shows that the command never ran.
    EXPECT_FALSE(fs::exists(pids.path("child")));
}

}  // namespace
}  // namespace orvane
