#pragma once
// What a serial lane of calls to one outside service remembers once the
// service has let a call's bound pass: the calls behind it do not each wait
// a bound of their own, they fail at once with the wait already seen, until
// something shows that the service answers again.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::secrets {

// "5 s", "1.5 s", "300 ms", "2 min": how long a wait was, or is allowed.
inline std::string describe_wait(std::chrono::milliseconds wait) {
    const auto count = wait.count();
    if (count >= 60000 && count % 60000 == 0) return std::to_string(count / 60000) + " min";
    if (count >= 1000) {
        // Tenths of a second only where they say something.
        const auto tenths = (count + 50) / 100;
        if (tenths % 10 == 0) return std::to_string(tenths / 10) + " s";
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
    }
    return std::to_string(count) + " ms";
}

class ServiceStall {
public:
    using Clock = std::chrono::steady_clock;

    // The service stopped answering at `since`. True for the call that
    // begins the stall (it may start watching for the service's return);
    // false when one is already under way.
    bool begin(Clock::time_point since) {
        std::lock_guard lock(mutex_);
        if (since_) return false;
        since_ = since;
        return true;
    }

    // How long the service has not answered, while it has not.
    std::optional<std::chrono::milliseconds> ongoing(Clock::time_point now = Clock::now()) const {
        std::lock_guard lock(mutex_);
        if (!since_) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - *since_);
    }

    // The service answered (or is gone, and with it the stall).
    void end() {
        std::lock_guard lock(mutex_);
        since_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> since_;
};

}  // namespace orvane::secrets
