#pragma once
// Runs blocking work (a child process, a file step) on a thread of its own
// and resumes the awaiting coroutine on its executor with the result, so a
// tool that waits for a browser sign-in holds neither the main thread nor a
// worker of the runtime.
//
// Name the work before awaiting it (`auto work = [..] {..}; co_await
// on_own_thread(std::move(work));`): GCC 12 destroys a lambda temporary that
// is made inside a co_await expression twice.
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::hermes {

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_own_thread(Work work) {
    using Value = std::invoke_result_t<Work&>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Value)>(
        [](auto handler, Work work) {
            auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            std::thread([handler = std::move(handler), work = std::move(work), guard = std::move(guard)]() mutable {
                Value value = work();
                auto executor = guard.get_executor();
                boost::asio::post(executor, [handler = std::move(handler), value = std::move(value),
                                             guard = std::move(guard)]() mutable { std::move(handler)(std::move(value)); });
            }).detach();
        },
        boost::asio::use_awaitable, std::move(work));
}

}  // namespace orvane::hermes
