// The pool of event loops: which loop each worker gets, which thread runs each loop, and
// the two ways the loops end.
#include "io/loop_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace {

asio::execution_context* contextOf(const asio::any_io_executor& executor) {
    return &asio::query(executor, asio::execution::context);
}

// Workers go to the loops after home first and to home last, round and round; with one
// loop every worker is on home.
TEST(LoopPoolTest, NextGoesRoundTheLoopsHomeLast) {
    io::LoopPool three(3);
    std::vector<asio::execution_context*> got;
    for (int i = 0; i < 7; ++i) got.push_back(contextOf(three.Next()));
    EXPECT_EQ(got, (std::vector<asio::execution_context*>{&three.At(1), &three.At(2), &three.Home(), &three.At(1),
                                                          &three.At(2), &three.Home(), &three.At(1)}));

    io::LoopPool one(1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(contextOf(one.Next()), &one.Home());
    EXPECT_EQ(io::LoopPool(0).Size(), 1u);
}

// Home runs on the thread that calls RunHome; every other loop on a thread of its own.
TEST(LoopPoolTest, EachLoopRunsOnAThreadOfItsOwnAndHomeOnTheCaller) {
    constexpr std::size_t kLoops = 4;
    io::LoopPool loops(kLoops);
    loops.Start();
    std::vector<std::thread::id> ran(kLoops);
    std::latch others(kLoops - 1);
    for (std::size_t i = 1; i < kLoops; ++i) {
        asio::post(loops.At(i), [&, i] {
            ran[i] = std::this_thread::get_id();
            others.count_down();
        });
    }
    others.wait();
    asio::post(loops.Home(), [&] { ran[0] = std::this_thread::get_id(); });
    loops.RunHome();  // returns once home is out of work: it has no guard
    loops.Release();
    loops.Join();
    EXPECT_EQ(ran[0], std::this_thread::get_id());
    EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.end()).size(), kLoops);
}

// With one loop no thread starts: everything runs on the caller, as a lone io_context did.
TEST(LoopPoolTest, OneLoopStartsNoThread) {
    io::LoopPool loops(1);
    loops.Start();
    std::thread::id ran;
    asio::co_spawn(
        loops.Next(), [&]() -> asio::awaitable<void> {
            ran = std::this_thread::get_id();
            co_return;
        },
        asio::detached);
    loops.RunHome();
    EXPECT_EQ(ran, std::this_thread::get_id());
}

// Release lets a loop finish what it is doing; its thread then ends of itself. Loops with
// nothing to do wait for work until then: work posted late still runs.
TEST(LoopPoolTest, ReleaseLetsTheLoopsFinishTheirWork) {
    io::LoopPool loops(3);
    loops.Start();
    std::latch go(1);
    std::atomic<int> finished{0};
    for (std::size_t i = 1; i < loops.Size(); ++i) {
        asio::post(loops.At(i), [&, i] {
            go.wait();
            // Work that the work makes: posted after Release, still run.
            asio::post(loops.At(i), [&] { finished.fetch_add(1); });
        });
    }
    loops.Release();
    go.count_down();
    loops.Join();
    EXPECT_EQ(finished.load(), 2);
}

// Stop ends the loops with their work undone: a task waiting for a timer that never
// expires holds no thread back.
TEST(LoopPoolTest, StopEndsLoopsThatStillHaveWork) {
    io::LoopPool loops(3);
    loops.Start();
    std::latch waiting(loops.Size());
    std::atomic<int> woke{0};
    for (std::size_t i = 0; i < loops.Size(); ++i) {
        asio::co_spawn(
            loops.At(i),
            [&]() -> asio::awaitable<void> {
                asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                waiting.count_down();
                co_await never.async_wait(asio::use_awaitable);
                woke.fetch_add(1);
            },
            asio::detached);
    }
    std::thread home([&] { loops.RunHome(); });
    waiting.wait();
    loops.Stop();
    home.join();
    loops.Join();
    EXPECT_EQ(woke.load(), 0);
}

}  // namespace
