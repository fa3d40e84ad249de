// The send rate's waiter on real timers: a send waits for its turn, a stop ends every
// wait at once however it reaches the limiter, the waits show in the relay's series, and
// sends on several event loops share one bucket.
#include "email/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "io/loop_pool.hpp"
#include "smtp/loop_stops.hpp"
#include "smtp/stop_signal.hpp"

namespace {

using namespace std::chrono_literals;
using email::RateLimiter;
using Turn = RateLimiter::Turn;

struct RateLimiterTest : testing::Test {
    // Starts a send that asks for its turn and notes the answer in `turns`.
    void ask(RateLimiter& limiter) {
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { turns.push_back(co_await limiter.Wait(&stop)); }, asio::detached);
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
    smtp::StopSignal stop;
    observe::RelayMetrics metrics{"a.example:587"};
    std::vector<Turn> turns;
};

// Two a second: the first two go at once, the third not before half a second after the
// bucket was made, whatever the machine's speed.
TEST_F(RateLimiterTest, ASendBeyondTheBucketWaitsForItsTurn) {
    const auto made = std::chrono::steady_clock::now();
    RateLimiter limiter(2, &metrics);
    for (int i = 0; i < 3; ++i) ask(limiter);
    runUntil([&] { return turns.size() == 3; });
    const auto elapsed = std::chrono::steady_clock::now() - made;
    EXPECT_EQ(turns, (std::vector<Turn>{Turn::Go, Turn::Go, Turn::Go}));
    EXPECT_GE(elapsed, 500ms);
    EXPECT_EQ(metrics.RateWaiting.Value(), 0);
    EXPECT_LE(metrics.RateWaits.Value(), 1u);
    EXPECT_LE(metrics.RateWaitSeconds.Value(), std::chrono::duration<double>(elapsed).count());
}

// How a stop reaches the limiter: the sender marks it and then triggers each loop's signal;
// a signal alone (a stop of the submissions) ends the waits too.
struct StopCase {
    const char* name;
    bool mark;
    bool trigger;
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class RateLimiterStopTest : public RateLimiterTest, public testing::WithParamInterface<StopCase> {};

// One in a thousand seconds: the second and third sends would wait long. The stop ends
// their waits at once with Stopped (were they not ended, the test would not end), and a
// send that asks afterwards is Stopped without waiting; the turns given back leave the
// series exact.
TEST_P(RateLimiterStopTest, EndsEveryWaitAtOnce) {
    RateLimiter limiter(0.001, &metrics);
    for (int i = 0; i < 3; ++i) ask(limiter);
    runUntil([&] { return turns.size() == 1 && metrics.RateWaiting.Value() == 2; });
    EXPECT_EQ(turns, std::vector<Turn>{Turn::Go});
    if (GetParam().mark) limiter.Stop();
    if (GetParam().trigger) stop.Trigger();
    runUntil([&] { return turns.size() == 3; });
    EXPECT_EQ(turns, (std::vector<Turn>{Turn::Go, Turn::Stopped, Turn::Stopped}));
    EXPECT_EQ(metrics.RateWaiting.Value(), 0);
    EXPECT_EQ(metrics.RateWaits.Value(), 2u);
    EXPECT_GE(metrics.RateWaitSeconds.Value(), 0);
    ask(limiter);
    runUntil([&] { return turns.size() == 4; });
    EXPECT_EQ(turns.back(), Turn::Stopped);
    EXPECT_EQ(metrics.RateWaits.Value(), 2u) << "a send after the stop does not wait";
}

INSTANTIATE_TEST_SUITE_P(Stops, RateLimiterStopTest,
                         testing::Values(StopCase{"MarkedThenTriggered", true, true},
                                         StopCase{"TriggeredOnly", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Marked, but the caller's loop not yet told (its trigger is a post that has not run): a
// wait that begins now is Stopped at once and takes no turn.
TEST_F(RateLimiterTest, AWaitAfterTheMarkIsStoppedBeforeItsLoopsSignal) {
    RateLimiter limiter(0.001, &metrics);
    limiter.Stop();
    for (int i = 0; i < 2; ++i) ask(limiter);
    runUntil([&] { return turns.size() == 2; });
    EXPECT_EQ(turns, (std::vector<Turn>{Turn::Stopped, Turn::Stopped}));
    EXPECT_FALSE(stop.Triggered());
    EXPECT_TRUE(limiter.Stopping());
    EXPECT_EQ(metrics.RateWaits.Value(), 0u);
    EXPECT_EQ(metrics.RateWaiting.Value(), 0);
}

// A task destroyed while it waits (its io_context with it) leaves the limiter whole: its
// registration and its count go with it, and a stop afterwards touches nothing that is gone.
TEST(RateLimiter, AWaitDestroyedWithItsContextLeavesNothingBehind) {
    observe::RelayMetrics metrics{"a.example:587"};
    smtp::StopSignal stop;
    std::optional<RateLimiter> limiter;
    {
        asio::io_context io;
        limiter.emplace(0.001, &metrics);
        for (int i = 0; i < 2; ++i) {
            asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await limiter->Wait(&stop); }, asio::detached);
        }
        while (metrics.RateWaiting.Value() != 1) io.run_one();
    }
    EXPECT_EQ(metrics.RateWaiting.Value(), 0);
    limiter->Stop();
    stop.Trigger();
    EXPECT_TRUE(limiter->Stopping());
}

// Sends on three loops share one bucket of one turn: one goes in all, not one per loop.
// The stop comes from another thread, as the sender's does: marked, then each loop's
// signal triggered on its own loop, where that loop's waits and timers live.
TEST(RateLimiterLoops, OneBucketForEveryLoopAndTheStopReachesEachLoopsWaits) {
    constexpr std::size_t kLoops = 4;  // home carries none of the waits
    constexpr int kPerLoop = 3;
    constexpr int kSends = static_cast<int>(kLoops - 1) * kPerLoop;
    observe::RelayMetrics metrics{"a.example:587"};
    RateLimiter limiter(0.001, &metrics);
    io::LoopPool loops(kLoops);
    smtp::LoopStops stops(loops);
    std::mutex lock;
    std::vector<Turn> turns;
    std::atomic<int> ended{0};
    loops.Start();
    for (std::size_t loop = 1; loop < kLoops; ++loop) {
        for (int i = 0; i < kPerLoop; ++i) {
            asio::co_spawn(
                loops.At(loop),
                [&]() -> asio::awaitable<void> {
                    const Turn turn = co_await limiter.Wait(stops.Here(co_await asio::this_coro::executor));
                    {
                        std::lock_guard guard(lock);
                        turns.push_back(turn);
                    }
                    ended.fetch_add(1);
                },
                asio::detached);
        }
    }
    // Waiting for conditions, not for time: every send but one is waiting, one went.
    while (metrics.RateWaiting.Value() != kSends - 1 || ended.load() != 1) std::this_thread::yield();
    limiter.Stop();
    stops.Trigger();
    // Home runs the trigger's post of its own loop too, then has no work left.
    loops.RunHome();
    while (ended.load() != kSends) std::this_thread::yield();
    loops.Release();
    loops.Join();

    std::lock_guard guard(lock);
    ASSERT_EQ(turns.size(), static_cast<std::size_t>(kSends));
    EXPECT_EQ(std::count(turns.begin(), turns.end(), Turn::Go), 1);
    EXPECT_EQ(metrics.RateWaiting.Value(), 0);
    EXPECT_EQ(metrics.RateWaits.Value(), static_cast<std::uint64_t>(kSends - 1));
}

}  // namespace
