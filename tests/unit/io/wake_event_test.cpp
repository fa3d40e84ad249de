#include "io/wake_event.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

namespace {

struct WakeEventTest : ::testing::Test {
    // Starts a task that waits until `ready` holds, then notes `tag` in `woken`.
    void waitUntilReady(int tag) {
        asio::co_spawn(
            io,
            [tag, this]() -> asio::awaitable<void> {
                while (!ready) co_await event.Wait();
                woken.push_back(tag);
            },
            asio::detached);
    }

    asio::io_context io;
    io::WakeEvent event{io.get_executor()};
    bool ready = false;
    std::vector<int> woken;
};

TEST_F(WakeEventTest, WakeAllWakesEveryWaiterAndEachChecksItsCondition) {
    waitUntilReady(1);
    waitUntilReady(2);
    io.poll();
    // Woken while the condition does not hold: both wait again.
    event.WakeAll();
    io.poll();
    EXPECT_TRUE(woken.empty());
    EXPECT_FALSE(io.stopped()) << "a waiting task counts as work";

    ready = true;
    event.WakeAll();
    EXPECT_TRUE(woken.empty()) << "the wake-up runs as its own handler, not inside WakeAll()";
    io.run();
    EXPECT_EQ(woken, (std::vector<int>{1, 2}));
}

TEST_F(WakeEventTest, AWakeUpBeforeTheWaitIsNotKept) {
    event.WakeAll();
    waitUntilReady(1);
    io.poll();
    EXPECT_TRUE(woken.empty());
    EXPECT_FALSE(io.stopped());
    ready = true;
    event.WakeAll();
    io.run();
    EXPECT_EQ(woken, (std::vector<int>{1}));
}

TEST(WakeEventTeardown, AWaiterLeftAtTheEndIsDestroyedWithTheContext) {
    struct Mark {
        bool& gone;
        ~Mark() { gone = true; }
    };
    bool frameGone = false;
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(
        *io,
        [&frameGone]() -> asio::awaitable<void> {
            const Mark mark{frameGone};
            io::WakeEvent event(co_await asio::this_coro::executor);
            co_await event.Wait();
        },
        asio::detached);
    io->poll();
    EXPECT_FALSE(frameGone);
    io.reset();
    EXPECT_TRUE(frameGone) << "the waiting task's frame must not outlive the io_context";
}

}  // namespace
