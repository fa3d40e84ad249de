// The send rate's waiter on a real timer: a send waits for its turn, a stop ends every
// wait at once, and the waits show in the relay's series.
#include "email/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace {

using namespace std::chrono_literals;
using email::RateLimiter;
using Turn = RateLimiter::Turn;

struct RateLimiterTest : testing::Test {
    // Starts a send that asks for its turn and notes the answer in `turns`.
    void ask(RateLimiter& limiter) {
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { turns.push_back(co_await limiter.Wait()); }, asio::detached);
    }
    // Runs handlers until `done` holds; a wait that never ends keeps the test from ending.
    template <class Condition>
    void runUntil(Condition done) {
        while (!done()) {
            if (io.stopped()) io.restart();  // out of work since the last run
            io.run_one();
        }
    }

    asio::io_context io;
    observe::RelayMetrics metrics{"a.example:587"};
    std::vector<Turn> turns;
};

// Two a second: the first two go at once, the third not before half a second after the
// bucket was made, whatever the machine's speed.
TEST_F(RateLimiterTest, ASendBeyondTheBucketWaitsForItsTurn) {
    const auto made = std::chrono::steady_clock::now();
    RateLimiter limiter(io.get_executor(), 2, &metrics);
    for (int i = 0; i < 3; ++i) ask(limiter);
    runUntil([&] { return turns.size() == 3; });
    const auto elapsed = std::chrono::steady_clock::now() - made;
    EXPECT_EQ(turns, (std::vector<Turn>{Turn::Go, Turn::Go, Turn::Go}));
    EXPECT_GE(elapsed, 500ms);
    EXPECT_EQ(metrics.RateWaiting.Value(), 0);
    EXPECT_LE(metrics.RateWaits.Value(), 1u);
    EXPECT_LE(metrics.RateWaitSeconds.Value(), std::chrono::duration<double>(elapsed).count());
}

// One in a thousand seconds: the second send would wait long. The stop ends its wait at
// once with Stopped (were it not ended, the test would not end), and every later send is
// Stopped without waiting.
TEST_F(RateLimiterTest, AStopEndsEveryWaitAtOnce) {
    RateLimiter limiter(io.get_executor(), 0.001, &metrics);
    ask(limiter);
    ask(limiter);
    ask(limiter);
    runUntil([&] { return turns.size() == 1 && metrics.RateWaiting.Value() == 2; });
    EXPECT_EQ(turns, std::vector<Turn>{Turn::Go});
    limiter.Stop();
    runUntil([&] { return turns.size() == 3; });
    EXPECT_EQ(turns, (std::vector<Turn>{Turn::Go, Turn::Stopped, Turn::Stopped}));
    EXPECT_EQ(metrics.RateWaiting.Value(), 0);
    EXPECT_EQ(metrics.RateWaits.Value(), 2u);
    EXPECT_GE(metrics.RateWaitSeconds.Value(), 0);
    ask(limiter);
    runUntil([&] { return turns.size() == 4; });
    EXPECT_EQ(turns.back(), Turn::Stopped);
    EXPECT_TRUE(limiter.Stopping());
}

// A task destroyed while it waits (its io_context with it) leaves the limiter whole: a stop
// afterwards touches no timer that is gone.
TEST(RateLimiter, AWaitDestroyedWithItsContextLeavesNoTimerBehind) {
    observe::RelayMetrics metrics{"a.example:587"};
    std::optional<RateLimiter> limiter;
    {
        asio::io_context io;
        limiter.emplace(io.get_executor(), 0.001, &metrics);
        for (int i = 0; i < 2; ++i) {
            asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await limiter->Wait(); }, asio::detached);
        }
        while (metrics.RateWaiting.Value() != 1) io.run_one();
    }
    EXPECT_EQ(metrics.RateWaiting.Value(), 0);
    limiter->Stop();
    EXPECT_TRUE(limiter->Stopping());
}

}  // namespace
