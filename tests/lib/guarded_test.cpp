/*
 * Checks that Guarded refuses its value after an exception under the lock, and that try_lock gives
 * up at once on a held lock.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/guarded.hpp"

namespace orvane {
namespace {

TEST(Guarded, AnExceptionWhileHoldingTheLockPoisonsIt) {
    Guarded<int> value{"audio capture lock poisoned", 1};
    try {
        auto guard = value.lock();
        ASSERT_TRUE(guard.ok());
        *guard.value() = 2;
        // The guard is destroyed during unwinding, which is how it can tell this exit from a
        // normal one.
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {}
    auto again = value.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "audio capture lock poisoned");
    EXPECT_FALSE(value.try_lock().has_value());
}

TEST(Guarded, TryLockNeverWaitsForAHeldLock) {
    Guarded<int> value{"x", 0};
    // Lives until the test ends, so the lock is still held below.
    auto held = value.lock();
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(value.try_lock().has_value());
}

}  // namespace
}  // namespace orvane
