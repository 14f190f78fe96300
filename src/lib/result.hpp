#pragma once
// Every fallible operation of the core returns its value or one human-readable
// error string; nothing else crosses a command boundary. Inside the core a
// failure may also say what kind it is, so callers that treat a time-out or
// a refusal apart ask for the kind instead of matching the text.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace orvane {

enum class FailureKind { other, timed_out, cancelled, refused, not_found, too_large };

struct Failure {
    std::string message;
    FailureKind kind = FailureKind::other;
};

inline Failure fail(std::string message, FailureKind kind = FailureKind::other) {
    return Failure{std::move(message), kind};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const {
        assert(!ok());
        return std::get<1>(state_).message;
    }
    Failure failure() const { return std::get<1>(state_); }
    FailureKind error_kind() const {
        assert(!ok());
        return std::get<1>(state_).kind;
    }

private:
    std::variant<T, Failure> state_;
};

// For operations that produce nothing but can fail.
struct Unit {};
using Status = Result<Unit>;
inline Status success() { return Unit{}; }

}  // namespace orvane

// Propagates a failure from an expression returning Result<...>, else yields nothing.
#define ORVANE_TRY_STATUS(expr) \
    do { \
        auto orvane_try_result_ = (expr); \
        if (!orvane_try_result_.ok()) return orvane_try_result_.failure(); \
    } while (0)

// Unwraps a Result into `var`, or returns its failure from the enclosing function.
#define ORVANE_TRY(var, expr) \
    auto var##_result_ = (expr); \
    if (!var##_result_.ok()) return var##_result_.failure(); \
    auto var = std::move(var##_result_).value()

// ORVANE_TRY_STATUS for coroutines: the expression may itself be a co_await.
#define ORVANE_CO_TRY_STATUS(expr) \
    do { \
        auto orvane_try_result_ = (expr); \
        if (!orvane_try_result_.ok()) co_return orvane_try_result_.failure(); \
    } while (0)

#define ORVANE_CO_TRY(var, expr) \
    auto var##_result_ = (expr); \
    if (!var##_result_.ok()) co_return var##_result_.failure(); \
    auto var = std::move(var##_result_).value()
