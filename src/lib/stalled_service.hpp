#pragma once
// What one outside service (the sound server, the desktop portal, the media
// players) owes its callers once it has let a call's bound pass. The keyring
// keeps the same rule in its own terms, as libsecret bounds and cancels its
// calls itself (secrets/stall.hpp).
//
// Each call runs on a thread of its own and the caller waits for it up to the
// call's bound. A call that is still going when its bound passes goes on in
// the background, and the service counts as stalled "since" that call began,
// with the text the caller was given as the cause, until the call returns
// (the service answered again, or the call's own, longer limit ended it).
// Meanwhile no second call is made to it:
//   - a call made while an earlier one is still inside its bound waits with
//     it, for what is left of that bound, and then makes its own call;
//   - a call made once the earlier one let its bound pass fails at once with
//     the cause and the time the service has been silent,
// so commands queued behind a silent service on its lane answer within one
// bound of the first one's start, not a bound each, and every text says how
// long the service was actually waited for.
//
// The work must own what it uses (it may outlive the caller), and it should
// have a limit of its own well past the bound, or none at all if the service
// is sure to answer or close the connection some time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "lib/result.hpp"

namespace orvane {

class StalledService {
public:
    using Clock = std::chrono::steady_clock;

    // `who` names the service in the texts ("the sound server").
    explicit StalledService(std::string who) : state_(std::make_shared<State>(std::move(who))) {}

    // Runs `work` and waits up to `bound` for its value; past the bound the
    // caller gets `unanswered` (which names the bound) and the work goes on.
    template <class Value>
    Result<Value> call(std::chrono::milliseconds bound, std::function<Result<Value>()> work, Failure unanswered) {
        Clock::time_point started;
        if (auto refused = take_turn(bound, started); refused) return *refused;
        auto run = std::make_shared<Run<Value>>();
        std::thread([state = state_, run, work = std::move(work)]() mutable {
            Result<Value> value = invoke(work);
            work = nullptr;  // its captures go before the service counts as free
            {
                std::lock_guard lock(state->mutex);
                run->value.emplace(std::move(value));
                state->outstanding = false;
                state->stalled_cause.reset();
            }
            state->changed.notify_all();
        }).detach();
        std::unique_lock lock(state_->mutex);
        const bool answered =
            state_->changed.wait_until(lock, started + bound, [&] { return run->value.has_value(); });
        if (answered) return std::move(*run->value);
        state_->stalled_cause = unanswered.message;
        lock.unlock();
        state_->changed.notify_all();
        return unanswered;
    }

    // Whether a call of its let its bound pass and has not returned yet.
    bool stalled() const {
        std::lock_guard lock(state_->mutex);
        return state_->stalled_cause.has_value();
    }

    // "the sound server has not answered for 7.2 s (it did not answer within
    // 5 s)": what a call refused behind a stalled one says.
    static std::string silent_text(const std::string& who, std::chrono::milliseconds silent_for,
                                   const std::string& cause);

private:
    struct State {
        explicit State(std::string name) : who(std::move(name)) {}
        const std::string who;
        std::mutex mutex;
        std::condition_variable changed;
        bool outstanding = false;  // a call is going
        Clock::time_point started{};  // when it began
        std::chrono::milliseconds bound{};  // how long its caller waits
        std::optional<std::string> stalled_cause;  // set once it let its bound pass
    };

    template <class Value>
    struct Run {
        std::optional<Result<Value>> value;  // guarded by the state's mutex
    };

    template <class Value>
    static Result<Value> invoke(std::function<Result<Value>()>& work) {
        try {
            return work();
        } catch (const std::exception& error) {
            return fail(std::string("failed to run: ") + error.what());
        } catch (...) {
            return fail("failed to run: unknown failure");
        }
    }

    // Waits for an earlier call still inside its bound, then counts this
    // call as the one going from `started` on; the failure to give when the
    // service stalls instead.
    std::optional<Failure> take_turn(std::chrono::milliseconds bound, Clock::time_point& started);

    std::shared_ptr<State> state_;
};

}  // namespace orvane
