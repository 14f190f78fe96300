#include "lib/stalled_service.hpp"

#include "lib/text.hpp"

namespace orvane {

std::string StalledService::silent_text(const std::string& who, std::chrono::milliseconds silent_for,
                                        const std::string& cause) {
    // Tenths are enough to tell the queued commands' waits apart.
    const auto tenths = std::chrono::milliseconds(silent_for.count() / 100 * 100);
    return who + " has not answered for " + text::seconds_text(tenths) + " s (" + cause + ")";
}

std::optional<Failure> StalledService::take_turn(std::chrono::milliseconds bound, Clock::time_point& started) {
    std::unique_lock lock(state_->mutex);
    while (state_->outstanding) {
        if (!state_->stalled_cause) {
            // Inside its bound still: wait with it for the rest of that bound.
            const Clock::time_point until = state_->started + state_->bound;
            state_->changed.wait_until(lock, until,
                                       [&] { return !state_->outstanding || state_->stalled_cause.has_value(); });
            if (!state_->outstanding) break;
            // Its own caller may not have noted the stall yet.
            if (!state_->stalled_cause && Clock::now() < until) continue;
        }
        const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state_->started);
        const std::string cause = state_->stalled_cause.value_or(state_->who + " did not answer within " +
                                                                  text::seconds_text(state_->bound) + " s");
        return fail(silent_text(state_->who, silent, cause), FailureKind::timed_out);
    }
    // The service answered the one before: this call gets a bound of its own.
    started = Clock::now();
    state_->outstanding = true;
    state_->started = started;
    state_->bound = bound;
    state_->stalled_cause.reset();
    return std::nullopt;
}

}  // namespace orvane
