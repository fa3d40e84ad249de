#include "io/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <asio/io_context.hpp>

namespace {

using namespace std::chrono_literals;

struct DeadlineTest : ::testing::Test {
    asio::io_context io;
    int fired = 0;
};

TEST_F(DeadlineTest, RunsTheActionOnceTheLimitRunsOut) {
    io::Deadline deadline(io.get_executor(), 1ms, [this] { ++fired; });
    io.run();  // returns once the timer has fired: nothing else is pending
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(deadline.Expired());
}

TEST_F(DeadlineTest, DisarmedOrDestroyedNeverRuns) {
    io::Deadline disarmed(io.get_executor(), 0ms, [this] { ++fired; });
    disarmed.Disarm();
    auto destroyed = std::make_unique<io::Deadline>(io.get_executor(), 0ms, [this] { ++fired; });
    destroyed.reset();
    io.run();
    EXPECT_EQ(fired, 0);
    EXPECT_FALSE(disarmed.Expired());
}

TEST_F(DeadlineTest, ArmingAgainMovesTheLimitEitherWay) {
    io::Deadline deadline(io.get_executor(), [this] { ++fired; });
    // Moved later: the timer wakes for the first limit and sleeps on.
    deadline.Arm(0ms);
    deadline.Arm(1h);
    io.poll();
    EXPECT_EQ(fired, 0);
    EXPECT_FALSE(io.stopped()) << "still sleeping towards the later limit";
    // Moved earlier: it fires for the new limit.
    deadline.Arm(1ms);
    io.run();
    EXPECT_EQ(fired, 1);
    // And it can be armed again after it fired.
    io.restart();
    deadline.Arm(1ms);
    io.run();
    EXPECT_EQ(fired, 2);
}

TEST_F(DeadlineTest, TheLongestLimitWaitsForeverWithoutOverflow) {
    io::Deadline deadline(io.get_executor(), io::Deadline::Clock::duration::max(), [this] { ++fired; });
    io.poll();
    EXPECT_EQ(fired, 0);
    EXPECT_FALSE(io.stopped());
    deadline.Cancel();
}

TEST_F(DeadlineTest, CancelStopsTheTimer) {
    io::Deadline deadline(io.get_executor(), 1h, [this] { ++fired; });
    deadline.Cancel();
    io.run();  // would block for the hour if the timer were still pending
    EXPECT_EQ(fired, 0);
}

}  // namespace
