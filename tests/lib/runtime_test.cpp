/*
 * Posts throwing tasks to a runtime with one worker and checks that each failure is logged to
 * standard error and that a later task still runs.
 */
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "lib/runtime.hpp"

namespace orvane {
namespace {

// A task that throws is reported; its worker, and the process, go on.
TEST(AsyncRuntime, ATaskThatThrowsIsReportedAndTheWorkerGoesOn) {
    ::testing::internal::CaptureStderr();
    std::promise<void> later_ran;
    {
        // With a single worker, the last task has to run on the thread that met both throws.
        AsyncRuntime runtime{1};
        boost::asio::post(runtime.io(), [] { throw std::runtime_error("task fault"); });
        boost::asio::post(runtime.io(), [] { throw 42; });
        boost::asio::post(runtime.io(), [&] { later_ran.set_value(); });
        EXPECT_EQ(later_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("Hey Orvane runtime task failed: task fault\n"), std::string::npos) << logged;
    // A thrown int has no what() text, so its line ends right after "failed".
    EXPECT_NE(logged.find("Hey Orvane runtime task failed\n"), std::string::npos) << logged;
}

}  // namespace
}  // namespace orvane
