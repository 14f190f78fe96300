#pragma once
// Runs blocking work (a child process, a file step) on a thread of its own
// and resumes the awaiting coroutine on its executor with the result, so a
// tool that waits for a browser sign-in holds neither the main thread nor a
// worker of the runtime.
//
// The threads are detached, so the runtime's shut-down has to end them
// (`end_blocking_work`, which the io_context's destruction also does): work
// that takes a std::stop_token hands it to the process runner, which then
// ends the child's process group; a thread that has not finished within the
// patience is let go of, and from then on never touches the io_context or
// the coroutine again. Work asked for after the end never starts: its
// coroutine is unwound on its executor without being resumed.
//
// Name the work before awaiting it (`auto work = [..] {..}; co_await
// on_own_thread(std::move(work));`): GCC 12 destroys a lambda temporary that
// is made inside a co_await expression twice.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/result.hpp"

namespace orvane {

// How long the shut-down waits for blocking work once it asked it to stop:
// a child that ignores SIGTERM gets SIGKILL after the runner's grace.
constexpr std::chrono::milliseconds blocking_work_patience{std::chrono::seconds(5)};

// What a thread and the shut-down share about one piece of blocking work.
class BlockingRun {
public:
    virtual ~BlockingRun() = default;

    std::stop_token stop_token() const { return stop_.get_token(); }
    void request_stop() { stop_.request_stop(); }
    // Finished, or let go of; false when `until` came first.
    bool wait_settled_until(std::chrono::steady_clock::time_point until);
    bool settled() const;
    // Drops the way back to the awaiting coroutine without resuming it.
    void abandon();

protected:
    // Runs `resume` (which hands the result to the coroutine) unless the run
    // was let go of; either way the thread is done with the run afterwards.
    template <class Resume>
    void finish(Resume&& resume) {
        std::lock_guard lock(mutex_);
        if (!abandoned_) resume();
        finished_ = true;
        settled_.notify_all();
    }
    virtual void let_go() = 0;

private:
    mutable std::mutex mutex_;
    std::condition_variable settled_;
    std::stop_source stop_;
    bool finished_ = false;
    bool abandoned_ = false;
};

// The blocking runs of one io_context.
class BlockingWork : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit BlockingWork(boost::asio::execution_context& context) : service(context) {}

    template <class Executor>
    static BlockingWork& of(const Executor& executor) {
        return boost::asio::use_service<BlockingWork>(boost::asio::query(executor, boost::asio::execution::context));
    }

    // False once the work was ended: the run must not start.
    bool enlist(std::shared_ptr<BlockingRun> run);
    // Asks every run to stop, waits up to `patience` for them, and lets go of
    // those still going. Later runs are refused until `resume`.
    void end_all(std::chrono::milliseconds patience);
    void resume();

private:
    void shutdown() override;

    std::mutex mutex_;
    bool ended_ = false;
    std::vector<std::shared_ptr<BlockingRun>> runs_;
};

void end_blocking_work(boost::asio::execution_context& context,
                       std::chrono::milliseconds patience = blocking_work_patience);
// For a restart that did not happen: new work starts again.
void resume_blocking_work(boost::asio::execution_context& context);

namespace detail {

template <class Work>
decltype(auto) call_work(Work& work, std::stop_token stop) {
    if constexpr (std::is_invocable_v<Work&, std::stop_token>) return work(std::move(stop));
    else return work();
}

template <class Work>
using WorkValue = std::decay_t<decltype(call_work(std::declval<Work&>(), std::stop_token{}))>;

// What a thread hands back when its work threw: an exception on a thread of
// its own would end the process (std::bad_alloc on a tool's output did), so
// the work fails like any other ("failed to run: std::bad_alloc"), or gives
// the empty value when it cannot fail.
template <class Value>
Value failed_work(const std::string& cause) {
    if constexpr (std::is_constructible_v<Value, Failure>) return Value(fail("failed to run: " + cause));
    else return Value{};
}

// Holds the awaiting coroutine, and keeps its executor busy, until the
// result is posted to it or the run is let go of.
template <class Handler, class Value>
class AwaitingRun final : public BlockingRun {
public:
    explicit AwaitingRun(Handler handler)
        : guard_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
          handler_(std::move(handler)) {}

    void deliver(Value value) {
        finish([&] {
            boost::asio::post(guard_->get_executor(),
                              [handler = std::move(*handler_), value = std::move(value)]() mutable {
                                  std::move(handler)(std::move(value));
                              });
            let_go();
        });
    }

private:
    void let_go() override {
        handler_.reset();
        guard_.reset();
    }

    std::optional<boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>> guard_;
    std::optional<Handler> handler_;
};

}  // namespace detail

// `work` is called with the run's stop token when it takes one.
template <class Work>
boost::asio::awaitable<detail::WorkValue<Work>> on_own_thread(Work work) {
    using Value = detail::WorkValue<Work>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Value)>(
        [](auto handler, Work work) {
            using Run = detail::AwaitingRun<decltype(handler), Value>;
            auto& registry = BlockingWork::of(boost::asio::get_associated_executor(handler));
            auto run = std::make_shared<Run>(std::move(handler));
            if (!registry.enlist(run)) {
                run->abandon();
                return;
            }
            std::thread([run, work = std::move(work)]() mutable {
                // The work's captures go before the result is handed on.
                Value value = [&]() -> Value {
                    Work spent = std::move(work);
                    try {
                        return detail::call_work(spent, run->stop_token());
                    } catch (const std::exception& error) {
                        return detail::failed_work<Value>(error.what());
                    } catch (...) {
                        return detail::failed_work<Value>("unknown failure");
                    }
                }();
                run->deliver(std::move(value));
            }).detach();
        },
        boost::asio::use_awaitable, std::move(work));
}

}  // namespace orvane
