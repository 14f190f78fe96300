/*
 * Checks the latch that keeps callers from queueing up behind a service that does not answer.
 * latch.call runs a piece of work under a time bound: work that ends in time gives its own value
 * or error, while work that overruns gives the caller's prepared failure and leaves the latch
 * stalled until it returns. SilentService plays a service that hangs until it is released and
 * counts how often it was asked. The tests meet such a hang with calls made together, one after
 * another, and with a release inside the bound.
 */
#include "lib/stalled_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The failure texts below say "1 s", so they have to change along with this value.
constexpr auto kBound = 1000ms;

// A service that answers only once `answer` is called; counts what it was asked.
struct SilentService {
    StalledService latch{"the test service"};
    std::promise<void> released;
    std::shared_future<void> answered = released.get_future().share();
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);

    Result<int> ask(int value) {
        // Captures copies of the future and the counter pointer, not `this`: the work can still be
        // waiting after ask() has returned at the bound.
        auto work = [answered = answered, asked = asked, value]() -> Result<int> {
            ++*asked;
            answered.wait();
            return value;
        };
        return latch.call<int>(kBound, work, fail("the test service did not answer within 1 s", FailureKind::timed_out));
    }
    // May be called once only, since a second set_value() throws. The future stays ready, so later
    // questions are answered at once.
    void answer() { released.set_value(); }
};

// Tests the condition once more after the 30 seconds, so that a change in the last moment still
// counts.
template <class Condition>
bool eventually(Condition condition) {
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
        if (condition()) return true;
        std::this_thread::yield();
    }
    return condition();
}

TEST(StalledService, AnAnsweringServiceGivesEachCallItsOwnValue) {
    StalledService latch("the test service");
    for (int value : {1, 2, 3}) {
        auto answer = latch.call<int>(kBound, [value]() -> Result<int> { return value; }, fail("unused"));
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer.value(), value);
    }
    // An error given by the work is an answer too: it is passed on as it is and does not stall the
    // latch.
    auto failed = latch.call<int>(kBound, []() -> Result<int> { return fail("refused"); }, fail("unused"));
    EXPECT_EQ(failed.error(), "refused");
    EXPECT_FALSE(latch.stalled());
}

// Callers at once behind one that does not answer: one bound between them,
// one question to the service, and texts that say how long it was silent.
TEST(StalledService, CallsMadeTogetherShareTheFirstOnesBound) {
    SilentService service;
    const auto start = Clock::now();
    struct Answer {
        Result<int> result = 0;
        Clock::duration after{};
    };
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed; the joins come before the reads.
    std::vector<Answer> answers(5);
    std::vector<std::thread> callers;
    for (int i = 0; i < 5; ++i)
        callers.emplace_back([&, i] {
            answers[i].result = service.ask(i);
            answers[i].after = Clock::now() - start;
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(service.asked->load(), 1);
    int first = 0;
    for (const auto& answer : answers) {
        ASSERT_FALSE(answer.result.ok());
        EXPECT_EQ(answer.result.error_kind(), FailureKind::timed_out);
        // About one bound from the start, not one bound each.
        EXPECT_GE(answer.after, kBound);
        // Five bounds in a row would take 5 s. This limit is 2 × 1 s + 1 s = 3 s, which rules that
        // out and still allows for a slow machine.
        EXPECT_LT(answer.after, 2 * kBound + 1s);
        // Which thread gets in first is up to the scheduler, so the test counts the plain text
        // instead of looking at an index. The others' text is matched up to "for 1", as the tenths
        // vary.
        if (answer.result.error() == "the test service did not answer within 1 s") ++first;
        else EXPECT_EQ(answer.result.error().find("the test service has not answered for 1"), 0u) << answer.result.error();
    }
    EXPECT_EQ(first, 1);
    // Lets the work that is still waiting come to its end.
    service.answer();
}

TEST(StalledService, ACallAfterTheBoundFailsAtOnceUntilTheServiceAnswers) {
    SilentService service;
    auto first = service.ask(1);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), "the test service did not answer within 1 s");
    EXPECT_TRUE(service.latch.stalled());

    const auto before = Clock::now();
    auto queued = service.ask(2);
    EXPECT_LT(Clock::now() - before, kBound);
    ASSERT_FALSE(queued.ok());
    EXPECT_EQ(queued.error().find("the test service has not answered for 1"), 0u) << queued.error();
    EXPECT_NE(queued.error().find(" s (the test service did not answer within 1 s)"), std::string::npos)
        << queued.error();
    EXPECT_EQ(service.asked->load(), 1);

    service.answer();
    // The latch clears when the old work returns, which may be a moment after answer(), so this is
    // polled.
    ASSERT_TRUE(eventually([&] { return !service.latch.stalled(); }));
    auto again = service.ask(3);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), 3);
    // The first and the third question; the second was turned away before it reached the service.
    EXPECT_EQ(service.asked->load(), 2);
}

TEST(StalledService, ACallThatAnswersLateInsideTheBoundLetsTheNextOneAsk) {
    StalledService latch("the test service");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> first_asked;
    std::thread first([&] {
        auto work = [released, &first_asked]() -> Result<int> {
            first_asked.set_value();
            released.wait();
            return 1;
        };
        auto answer = latch.call<int>(10s, work, fail("unused"));
        EXPECT_TRUE(answer.ok());
    });
    // Without this wait the second call could get in first, and nothing would queue behind a
    // running one.
    first_asked.get_future().wait();
    // Released from another thread, because this one is about to block behind the first call.
    std::thread answer_soon([&] { release.set_value(); });
    // Waits behind the first call, then asks on its own.
    auto second = latch.call<int>(10s, []() -> Result<int> { return 2; }, fail("unused"));
    answer_soon.join();
    first.join();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second.value(), 2);
}

TEST(StalledService, TheSilentTextStatesTenthsOfASecond) {
    // 7250 ms reads 7.2 and not 7.3, and a zero tenth is left out, so 5000 ms reads "5 s".
    EXPECT_EQ(StalledService::silent_text("the sound server", 7250ms, "the sound server did not answer within 5 s"),
              "the sound server has not answered for 7.2 s (the sound server did not answer within 5 s)");
    EXPECT_EQ(StalledService::silent_text("the portal", 5000ms, "cause"), "the portal has not answered for 5 s (cause)");
}

}  // namespace
}  // namespace orvane
