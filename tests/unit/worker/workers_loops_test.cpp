// The workers spread over several event loops: each delivery's handling runs on its
// worker's loop, every call to the broker's channel on home, each delivery is settled once,
// and a stop ends the holds of every loop at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "io/loop_pool.hpp"
#include "log_capture/standard_error.hpp"
#include "worker/workers.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLoops = 3;
constexpr std::int64_t kWorkers = 6;

// Hands out its deliveries, then waits until Release; notes every settlement and whether
// any call came from a thread other than home's. Used on home alone, so it needs no lock.
class HomeChannel : public rabbitmq::DeliveryChannel {
public:
    explicit HomeChannel(asio::io_context& home) : released_(home.get_executor()) {}

    std::thread::id home;
    std::deque<amqp::Delivery> deliveries;
    std::vector<std::uint64_t> settled;
    bool offHome = false;

    void Release() {
        ended_ = true;
        released_.WakeAll();
    }

    asio::awaitable<std::optional<amqp::Delivery>> Next() override {
        check();
        while (deliveries.empty() && !ended_) co_await released_.Wait();
        if (deliveries.empty()) co_return std::nullopt;
        amqp::Delivery delivery = std::move(deliveries.front());
        deliveries.pop_front();
        co_return delivery;
    }
    asio::awaitable<base::Status> Ack(std::uint64_t tag) override {
        check();
        settled.push_back(tag);
        co_return base::Status();
    }
    asio::awaitable<base::Status> Nack(std::uint64_t tag, bool) override {
        check();
        settled.push_back(tag);
        co_return base::Status();
    }
    asio::awaitable<base::Status> Publish(std::string_view, const amqp::Properties&, std::string_view) override {
        check();
        co_return base::Fail("no publish expected");
    }

private:
    void check() { offHome = offHome || std::this_thread::get_id() != home; }

    io::WakeEvent released_;
    bool ended_ = false;
};

struct Fixture {
    io::LoopPool loops{kLoops};
    logcapture::StandardError log;
    std::shared_ptr<HomeChannel> channel = std::make_shared<HomeChannel>(loops.Home());
    std::mutex lock;
    std::set<std::thread::id> handledOn;  // the threads the handler ran on

    Fixture() { channel->home = std::this_thread::get_id(); }

    void fill(std::uint64_t count) {
        for (std::uint64_t tag = 1; tag <= count; ++tag) {
            channel->deliveries.push_back(amqp::Delivery{.DeliveryTag = tag, .Body = "{}"});
        }
    }

    // Each handling waits until every worker has begun one, so that all of them, on every
    // loop, hold a delivery at once.
    worker::Handler handler(worker::Outcome outcome) {
        return [this, outcome](const amqp::Delivery&) -> asio::awaitable<worker::Outcome> {
            {
                std::lock_guard guard(lock);
                handledOn.insert(std::this_thread::get_id());
            }
            begun.fetch_add(1);
            asio::steady_timer poll(co_await asio::this_coro::executor);
            while (begun.load() < kWorkers) {
                poll.expires_after(1ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
            co_return outcome;
        };
    }
    std::atomic<std::int64_t> begun{0};

    // Runs `body` as a task on home while the other loops run, until it returns.
    template <typename Body>
    void run(Body body) {
        loops.Start();
        asio::co_spawn(loops.Home(), body(), [&](std::exception_ptr failure) {
            loops.Home().stop();
            if (failure) std::rethrow_exception(failure);
        });
        loops.RunHome();
        loops.Release();
        loops.Join();
    }
};

std::vector<std::uint64_t> sortedTags(std::vector<std::uint64_t> tags) {
    std::sort(tags.begin(), tags.end());
    return tags;
}

std::vector<std::uint64_t> tagsUpTo(std::uint64_t count) {
    std::vector<std::uint64_t> tags;
    for (std::uint64_t tag = 1; tag <= count; ++tag) tags.push_back(tag);
    return tags;
}

TEST(WorkersOnLoops, HandleOnEveryLoopAndSettleEachDeliveryOnceOnHome) {
    constexpr std::uint64_t kDeliveries = 60;
    Fixture f;
    f.fill(kDeliveries);
    worker::Workers workers(f.handler(worker::Outcome{}), rabbitmq::Backoff([] { return 0.0; }),
                            f.loops.Home().get_executor(), std::nullopt, worker::kRequestHoldSchedule, &f.loops);
    f.run([&]() -> asio::awaitable<void> {
        for (std::int64_t i = 0; i < kWorkers; ++i) workers.Spawn(f.channel, i);
        // The stream ends once every delivery is settled, and the workers with it.
        asio::steady_timer poll(f.loops.Home());
        while (f.channel->settled.size() < kDeliveries) {
            poll.expires_after(1ms);
            co_await poll.async_wait(asio::use_awaitable);
        }
        f.channel->Release();
        co_await workers.Wait();
    });
    EXPECT_EQ(sortedTags(f.channel->settled), tagsUpTo(kDeliveries));
    EXPECT_FALSE(f.channel->offHome) << "a call reached the channel off the home loop";
    EXPECT_EQ(f.handledOn.size(), kLoops) << "the workers did not run on every loop";
}

// Every worker holds its failed request back for an hour; the stop ends each hold on its
// own loop at once, and each delivery is settled.
TEST(WorkersOnLoops, AStopEndsTheHoldsOfEveryLoop) {
    Fixture f;
    f.fill(kWorkers);
    const worker::Outcome failed{.Kind = worker::OutcomeKind::RequestFailed,
                                 .Stage = worker::Stage::Rcpt,
                                 .Error = base::Error("failed to send email: 550 5.1.1 no such user"),
                                 .To = "ada@example.com"};
    worker::Workers workers(f.handler(failed), rabbitmq::Backoff([] { return 0.0; }), f.loops.Home().get_executor(),
                            std::nullopt, {.First = 1h, .Cap = 1h}, &f.loops);
    f.run([&]() -> asio::awaitable<void> {
        for (std::int64_t i = 0; i < kWorkers; ++i) workers.Spawn(f.channel, i);
        asio::steady_timer poll(f.loops.Home());
        while (workers.Holding() < static_cast<std::size_t>(kWorkers)) {
            poll.expires_after(1ms);
            co_await poll.async_wait(asio::use_awaitable);
        }
        workers.BeginStop();
        f.channel->Release();
        co_await workers.Wait();
    });
    EXPECT_EQ(workers.Holding(), 0u);
    EXPECT_EQ(sortedTags(f.channel->settled), tagsUpTo(kWorkers));
    EXPECT_FALSE(f.channel->offHome);
    EXPECT_EQ(f.handledOn.size(), kLoops);
}

}  // namespace
