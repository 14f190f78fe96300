#pragma once
// A mutex-guarded value that remembers when an operation ended abnormally
// (an exception) while holding it; from then on every lock attempt fails
// with the lock's own error text and the data is left alone.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/result.hpp"

namespace orvane {

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class Guarded;
        Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    template <class... Args>
    explicit Guarded(std::string poisoned_text, Args&&... args)
        : poisoned_text_(std::move(poisoned_text)), value_(std::forward<Args>(args)...) {}

    Result<Guard> lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (poisoned_.load()) return fail(poisoned_text_);
        return Guard(this, std::move(lock));
    }

    // For real-time threads: never waits, and gives nothing when the lock is
    // busy or poisoned.
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || poisoned_.load()) return std::nullopt;
        return Guard(this, std::move(lock));
    }

    bool poisoned() const { return poisoned_.load(); }
    void poison_for_test() { poisoned_.store(true); }
    const std::string& poisoned_text() const { return poisoned_text_; }

private:
    std::string poisoned_text_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace orvane
