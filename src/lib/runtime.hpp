#pragma once
// The asynchronous runtime (an io_context run by a small thread pool) and
// the main thread's work queue on the GLib main context.
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/app.hpp"

namespace orvane {

class AsyncRuntime {
public:
    explicit AsyncRuntime(unsigned threads = 4);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    boost::asio::io_context& io() { return io_; }
    // Stops the workers and joins them; outstanding tasks are abandoned.
    void stop();

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// Queues work on the default GLib main context; safe from any thread and
// never runs the work inside the caller.
class GlibMainThread : public MainThread {
public:
    void post(std::function<void()> work) override;
};

}  // namespace orvane
