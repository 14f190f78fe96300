/*
 * Tracks detached blocking runs so that a shut-down can wait for them or cut them loose. Each run
 * has its own mutex, under which finishing and abandoning exclude each other; the waiter sleeps on
 * the run's condition variable. A run is enlisted before its thread starts, and end_all takes the
 * whole list, requests stops, then waits.
 */
#include "lib/blocking.hpp"

#include <algorithm>

namespace orvane {

bool BlockingRun::wait_settled_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return settled_.wait_until(lock, until, [this] { return finished_ || abandoned_; });
}

bool BlockingRun::settled() const {
    std::lock_guard lock(mutex_);
    return finished_ || abandoned_;
}

void BlockingRun::abandon() {
    std::lock_guard lock(mutex_);
    // A run may finish between the timed-out wait and this lock; its result then stands.
    if (finished_ || abandoned_) return;
    abandoned_ = true;
    let_go();
    settled_.notify_all();
}

bool BlockingWork::enlist(std::shared_ptr<BlockingRun> run) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    // Settled runs leave the list only here or in end_all.
    std::erase_if(runs_, [](const auto& known) { return known->settled(); });
    runs_.push_back(std::move(run));
    return true;
}

void BlockingWork::end_all(std::chrono::milliseconds patience) {
    std::vector<std::shared_ptr<BlockingRun>> runs;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        // Swapping the list out keeps enlist from blocking while the runs are awaited.
        runs.swap(runs_);
    }
    for (const auto& run : runs) run->request_stop();
    const auto until = std::chrono::steady_clock::now() + patience;
    for (const auto& run : runs)
        if (!run->wait_settled_until(until)) run->abandon();
}

void BlockingWork::resume() {
    std::lock_guard lock(mutex_);
    ended_ = false;
}

// The io_context goes away: no thread may resume anything on it later.
void BlockingWork::shutdown() { end_all(blocking_work_patience); }

void end_blocking_work(boost::asio::execution_context& context, std::chrono::milliseconds patience) {
    boost::asio::use_service<BlockingWork>(context).end_all(patience);
}

void resume_blocking_work(boost::asio::execution_context& context) {
    boost::asio::use_service<BlockingWork>(context).resume();
}

}  // namespace orvane
