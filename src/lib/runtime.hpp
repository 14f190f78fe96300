#pragma once
// The asynchronous runtime (an io_context run by a small thread pool), the
// serial lanes that run waiting work off the main thread, and the main
// thread's work queue on the GLib main context.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// How long ending a lane waits for the work it is running: long enough for a
// file write or a keyring call that is merely slow, short enough that a hung
// service does not hold the process's end.
constexpr std::chrono::milliseconds lane_patience{std::chrono::seconds(1)};

// One thread that runs work one piece at a time, in the order it was posted.
// The thread runs a GLib main context of its own as its thread default, so
// what a piece of work sets up there (a D-Bus signal subscription, a
// library's cached proxy) is served on the lane, never on the window's loop.
class SerialLane {
public:
    explicit SerialLane(std::string name);
    ~SerialLane();
    SerialLane(const SerialLane&) = delete;
    SerialLane& operator=(const SerialLane&) = delete;

    const std::string& name() const { return name_; }
    // Work posted after the end is dropped unrun.
    void post(std::function<void()> work);
    // Drops the work that has not started; the lane ends once the piece that
    // is running returns.
    void close();
    // Closes, and waits up to `patience` for the piece that is running. False
    // when that piece was still running: its thread is let go of, and ends on
    // its own once the piece returns.
    bool end(std::chrono::milliseconds patience = lane_patience);

    struct Shared;

private:
    std::string name_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    bool let_go_ = false;
};

// Queues work on the default GLib main context; safe from any thread and
// never runs the work inside the caller.
class GlibMainThread : public MainThread {
public:
    void post(std::function<void()> work) override;
};

}  // namespace orvane
