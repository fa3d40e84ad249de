// Kept connections with several event loops: one pool per loop, each used by the tasks of
// its own loop alone, against the scripted server over loopback. A pool shared by two
// loops would be touched from two threads at once, which TSan reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "io/loop_pool.hpp"
#include "io/per_loop.hpp"
#include "io/wake_event.hpp"
#include "smtp/loop_pools.hpp"
#include "smtp/pool.hpp"
#include "smtp/scripted_smtp_server.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMessage = "Subject: hello\r\n\r\nbody\r\n";

TEST(PerLoopPoolTest, FindsTheRunningLoopsOwnAndNoneForAnotherContext) {
    io::LoopPool loops(3);
    io::PerLoop<int> numbers(loops, [n = 0](const asio::any_io_executor&) mutable { return n++; });
    ASSERT_EQ(numbers.Size(), 3u);
    for (std::size_t i = 0; i < loops.Size(); ++i) {
        ASSERT_NE(numbers.Find(loops.At(i).get_executor()), nullptr);
        EXPECT_EQ(*numbers.Find(loops.At(i).get_executor()), static_cast<int>(i));
    }
    asio::io_context elsewhere;
    EXPECT_EQ(numbers.Find(elsewhere.get_executor()), nullptr);
}

// Workers on four loops send at once, each through its loop's pool; every message
// arrives, each loop keeps its own connections, and the close, from home, QUITs them all,
// each pool closed on its own loop.
TEST(LoopPoolsTest, WorkersOnEveryLoopSendThroughTheirLoopsPool) {
    constexpr std::size_t kLoops = 4;
    constexpr int kWorkersPerLoop = 6;
    constexpr int kMessagesEach = 5;
    constexpr int kWorkers = static_cast<int>(kLoops) * kWorkersPerLoop;

    smtptest::ScriptedSmtpServer server(smtptest::Script{});
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    const std::string address = server.Address();
    const std::array<std::string_view, 1> recipients = {"to@y.test"};
    const std::array<std::string_view, 1> message = {kMessage};

    io::LoopPool loops(kLoops);
    // Notes come from every loop's thread, as the log takes them.
    std::mutex notesLock;
    std::vector<std::string> notes;
    smtp::LoopPools pools(loops, smtp::KeepAlive{}, smtp::TimeLimits{}, [&](std::string_view line) {
        std::lock_guard guard(notesLock);
        notes.emplace_back(line);
    });

    std::atomic<int> sent{0};
    std::vector<std::string> failures;  // home only
    const auto worker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kMessagesEach; ++i) {
            const smtp::Submission submission{{"127.0.0.1", server.Port(), address},
                                              {"", "user", "pass", "127.0.0.1"},
                                              "from@x.test",
                                              recipients,
                                              message};
            const base::Status status = co_await pools.Send(submission);
            if (status) {
                sent.fetch_add(1);
            } else {
                asio::post(loops.Home(), [&, text = status.error().Message()] { failures.push_back(text); });
            }
        }
    };

    // Home waits for every worker, then closes the pools.
    io::WakeEvent workersDone(loops.Home().get_executor());
    int running = kWorkers;
    bool closed = false;
    asio::co_spawn(
        loops.Home(),
        [&]() -> asio::awaitable<void> {
            while (running != 0) co_await workersDone.Wait();
            co_await pools.Close();
            closed = true;
        },
        asio::detached);
    loops.Start();
    for (int i = 0; i < kWorkers; ++i) {
        asio::co_spawn(loops.Next(), worker(), [&](std::exception_ptr failure) {
            if (failure) std::rethrow_exception(failure);
            asio::post(loops.Home(), [&] {
                --running;
                workersDone.WakeAll();
            });
        });
    }
    loops.RunHome();
    loops.Release();
    loops.Join();

    EXPECT_TRUE(closed);
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(sent.load(), kWorkers * kMessagesEach);
    ASSERT_TRUE(server.WaitForMessages(static_cast<std::size_t>(kWorkers * kMessagesEach), 10s));
    // Every loop opened connections of its own, no more than its workers sent at once, and
    // the stop closed them all, noted in one line as one pool's stop is.
    std::size_t opened = 0;
    std::vector<std::string> closedAtStop;
    for (const std::string& note : notes) {
        if (note == "SMTP connection opened to " + address) ++opened;
        if (note.starts_with("SMTP connections closed at stop: ")) closedAtStop.push_back(note);
    }
    EXPECT_GE(opened, kLoops);
    EXPECT_LE(opened, kLoops * static_cast<std::size_t>(kWorkersPerLoop));
    EXPECT_THAT(closedAtStop, testing::ElementsAre("SMTP connections closed at stop: " + std::to_string(opened)));
    ASSERT_TRUE(server.WaitForClosedSessions(opened, 10s));
    const auto sessions = server.Sessions();
    EXPECT_EQ(sessions.size(), opened);
    for (const auto& session : sessions) {
        ASSERT_FALSE(session.commands.empty());
        EXPECT_EQ(session.commands.back(), "QUIT");
    }
}

// A task on a context that is none of the pool's loops gets an error, not another loop's
// connection.
TEST(LoopPoolsTest, ASendFromAnotherContextFails) {
    io::LoopPool loops(2);
    smtp::LoopPools pools(loops, smtp::KeepAlive{}, smtp::TimeLimits{}, nullptr);
    asio::io_context elsewhere;
    std::optional<base::Status> result;
    const std::array<std::string_view, 1> recipients = {"to@y.test"};
    const std::array<std::string_view, 1> message = {kMessage};
    asio::co_spawn(
        elsewhere,
        [&]() -> asio::awaitable<void> {
            result = co_await pools.Send({{"127.0.0.1", 1, "127.0.0.1:1"}, {"", "user", "pass", "127.0.0.1"},
                                          "from@x.test", recipients, message});
        },
        asio::detached);
    elsewhere.run();
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().Message(), "the send runs on no event loop of the connection pools");
}

}  // namespace
