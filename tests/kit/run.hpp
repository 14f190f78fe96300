#pragma once
// Runs a coroutine to its end on a private io_context and returns its value:
//   auto response = testkit::run([&]() -> boost::asio::awaitable<Result<net::HttpResponse>> {
//       co_return co_await net::request({.url = server.base_url() + "/x"});
//   });
// threads > 1 runs the io_context on that many threads, to exercise code that
// is used from several coroutines at once.
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace orvane::testkit {

template <class Factory>
auto run(Factory factory, int threads = 1) {
    using Awaitable = std::invoke_result_t<Factory&>;
    using Value = typename Awaitable::value_type;
    boost::asio::io_context io;
    std::optional<std::conditional_t<std::is_void_v<Value>, bool, Value>> value;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            if constexpr (std::is_void_v<Value>) {
                co_await factory();
                value = true;
            } else {
                value.emplace(co_await factory());
            }
        },
        [&](std::exception_ptr error) { failure = error; });
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& thread : extra) thread.join();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Value>) return std::move(*value);
}

}  // namespace orvane::testkit
