// Kept connections with several event loops: one pool per loop, each used by the tasks of
// its own loop alone, against the scripted server over loopback. A pool shared by two
// loops would be touched from two threads at once, which TSan reports.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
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
#include "smtp/pool.hpp"
#include "smtp/scripted_smtp_server.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMessage = "Subject: hello\r\n\r\nbody\r\n";

// A loop's pool and what its notes said, both touched on that loop only.
struct LoopSender {
    std::shared_ptr<smtp::ConnectionPool> Pool;
    std::shared_ptr<std::vector<std::string>> Notes;
};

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
// arrives, each loop keeps its own connections, and the close QUITs them all, each pool
// closed on its own loop.
TEST(PerLoopPoolTest, WorkersOnEveryLoopSendThroughTheirLoopsPool) {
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
    io::PerLoop<LoopSender> senders(loops, [](const asio::any_io_executor&) {
        auto notes = std::make_shared<std::vector<std::string>>();
        auto pool = std::make_shared<smtp::ConnectionPool>(
            smtp::KeepAlive{}, smtp::TimeLimits{}, [notes](std::string_view line) { notes->emplace_back(line); });
        return LoopSender{std::move(pool), std::move(notes)};
    });

    std::atomic<int> sent{0};
    std::atomic<int> failed{0};
    std::vector<std::size_t> idleAtClose(kLoops);
    std::vector<std::vector<std::string>> notes(kLoops);
    const auto worker = [&]() -> asio::awaitable<void> {
        LoopSender* own = senders.Find(co_await asio::this_coro::executor);
        if (own == nullptr) {
            failed.fetch_add(kMessagesEach);
            co_return;
        }
        for (int i = 0; i < kMessagesEach; ++i) {
            const smtp::Submission submission{address, {"", "user", "pass", "127.0.0.1"}, "from@x.test", recipients,
                                              message};
            const base::Status status = co_await own->Pool->Send(submission);
            (status ? sent : failed).fetch_add(1);
        }
    };

    // Home waits for every worker, then closes each loop's pool on that loop.
    io::WakeEvent workersDone(loops.Home().get_executor());
    int running = kWorkers;
    asio::co_spawn(
        loops.Home(),
        [&]() -> asio::awaitable<void> {
            while (running != 0) co_await workersDone.Wait();
            for (std::size_t i = 0; i < senders.Size(); ++i) {
                co_await asio::co_spawn(
                    senders.ExecutorAt(i),
                    [&, i]() -> asio::awaitable<void> {
                        idleAtClose[i] = senders.At(i).Pool->Idle();
                        co_await senders.At(i).Pool->Close();
                        notes[i] = *senders.At(i).Notes;
                    },
                    asio::use_awaitable);
            }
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

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(sent.load(), kWorkers * kMessagesEach);
    ASSERT_TRUE(server.WaitForMessages(static_cast<std::size_t>(kWorkers * kMessagesEach), 10s));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < kLoops; ++i) {
        // A loop opens no more connections than its workers send at once.
        EXPECT_GE(idleAtClose[i], 1u) << "loop " << i;
        EXPECT_LE(idleAtClose[i], static_cast<std::size_t>(kWorkersPerLoop)) << "loop " << i;
        ASSERT_FALSE(notes[i].empty()) << "loop " << i;
        EXPECT_EQ(notes[i].back(), "SMTP connections closed at stop: " + std::to_string(idleAtClose[i]));
        kept += idleAtClose[i];
    }
    ASSERT_TRUE(server.WaitForClosedSessions(kept, 10s));
    const auto sessions = server.Sessions();
    EXPECT_EQ(sessions.size(), kept);
    for (const auto& session : sessions) {
        ASSERT_FALSE(session.commands.empty());
        EXPECT_EQ(session.commands.back(), "QUIT");
    }
}

}  // namespace
