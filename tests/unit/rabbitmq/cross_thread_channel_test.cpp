// Workers on several loops sharing one channel on the home loop: every call reaches the
// channel on home's thread, every result comes back to the worker's own thread, each
// delivery is settled once, and the stop releases the workers that wait.
#include "rabbitmq/cross_thread_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "io/loop_pool.hpp"
#include "io/wake_event.hpp"

namespace {

// A channel that lives on the home loop as the consumer's does: its state is plain, for
// home's thread alone (a call from any other thread is a race that TSan reports), and a
// call that is not on home's thread is counted besides. Ack and Nack finish after a hop
// through home's queue, as a write to the broker would; settling a tag twice fails.
class HomeChannel final : public rabbitmq::DeliveryChannel {
public:
    explicit HomeChannel(asio::io_context& home) : home_(home), changed_(home.get_executor()) {}

    void Add(std::uint64_t count) {
        for (std::uint64_t tag = 1; tag <= count; ++tag) {
            amqp::Delivery delivery;
            delivery.DeliveryTag = tag;
            delivery.Body = "request " + std::to_string(tag);
            queued_.push_back(std::move(delivery));
        }
    }

    asio::awaitable<std::optional<amqp::Delivery>> Next() override {
        check();
        ++waiting_;
        changed_.WakeAll();  // for a test that waits until every worker waits
        while (queued_.empty() && !stopping_) co_await changed_.Wait();
        --waiting_;
        check();
        if (stopping_) co_return std::nullopt;
        amqp::Delivery delivery = std::move(queued_.front());
        queued_.pop_front();
        co_return delivery;
    }

    asio::awaitable<base::Status> Ack(std::uint64_t deliveryTag) override { return settle(deliveryTag, "ack"); }

    asio::awaitable<base::Status> Nack(std::uint64_t deliveryTag, bool requeue) override {
        return settle(deliveryTag, requeue ? "nack requeue" : "nack");
    }

    asio::awaitable<base::Status> Publish(std::string_view queue, const amqp::Properties& properties,
                                          std::string_view body) override {
        check();
        co_await asio::post(home_, asio::use_awaitable);
        published_.push_back(std::string(queue) + " " + properties.MessageId.value_or("-") + " " + std::string(body));
        co_return base::Status{};
    }

    void Stop() {
        stopping_ = true;
        changed_.WakeAll();
    }

    // Returns once `count` callers wait in Next.
    asio::awaitable<void> WaitForWaiters(int count) {
        while (waiting_ < count) co_await changed_.Wait();
    }

    int offHome() const { return offHome_.load(); }
    const std::map<std::uint64_t, std::vector<std::string>>& settled() const { return settled_; }
    const std::vector<std::string>& published() const { return published_; }

private:
    void check() {
        if (!home_.get_executor().running_in_this_thread()) offHome_.fetch_add(1);
    }

    asio::awaitable<base::Status> settle(std::uint64_t deliveryTag, const char* how) {
        check();
        co_await asio::post(home_, asio::use_awaitable);
        check();
        auto& settlements = settled_[deliveryTag];
        settlements.emplace_back(how);
        if (settlements.size() > 1) co_return base::Fail("delivery " + std::to_string(deliveryTag) + " settled twice");
        co_return base::Status{};
    }

    asio::io_context& home_;
    io::WakeEvent changed_;
    std::deque<amqp::Delivery> queued_;
    bool stopping_ = false;
    int waiting_ = 0;
    std::atomic<int> offHome_{0};
    std::map<std::uint64_t, std::vector<std::string>> settled_;
    std::vector<std::string> published_;
};

using HomeGuard = asio::executor_work_guard<asio::io_context::executor_type>;

struct WorkerRecord {
    int taken = 0;
    int resumedElsewhere = 0;  // results that came back on another thread than the worker's
    std::vector<std::string> failures;
};

// One worker: takes deliveries until there are none; acks, nacks or publishes and acks by
// the tag; on the last settlement expected, stops the home channel. Runs on `loop`.
asio::awaitable<void> work(std::shared_ptr<rabbitmq::DeliveryChannel> channel, HomeChannel& home,
                           asio::io_context& homeLoop, WorkerRecord& record, std::atomic<int>& settlements,
                           int expected) {
    const std::thread::id mine = std::this_thread::get_id();
    const auto settledOne = [&] {
        if (settlements.fetch_add(1) + 1 == expected) asio::post(homeLoop, [&home] { home.Stop(); });
    };
    while (auto delivery = co_await channel->Next()) {
        if (std::this_thread::get_id() != mine) ++record.resumedElsewhere;
        ++record.taken;
        const std::uint64_t tag = delivery->DeliveryTag;
        base::Status status;
        switch (tag % 3) {
            case 0: status = co_await channel->Nack(tag, false); break;
            case 1: status = co_await channel->Ack(tag); break;
            default: {
                amqp::Properties properties;
                properties.MessageId = "m" + std::to_string(tag);
                status = co_await channel->Publish("email_queue.retry", properties, delivery->Body);
                if (std::this_thread::get_id() != mine) ++record.resumedElsewhere;
                if (status) status = co_await channel->Ack(tag);
            }
        }
        if (std::this_thread::get_id() != mine) ++record.resumedElsewhere;
        if (!status) record.failures.push_back(status.error().Message());
        settledOne();
    }
    if (std::this_thread::get_id() != mine) ++record.resumedElsewhere;
}

// Home and three other loops; workers on all four, as LoopPool::Next spreads them.
class CrossThreadChannelTest : public testing::Test {
protected:
    static constexpr std::size_t kLoops = 4;
    static constexpr int kWorkers = 24;

    // Runs the workers to their end: home runs on this thread, held up by a guard that
    // the last worker's end lets go on home's own thread.
    void runWorkers(std::shared_ptr<HomeChannel> home, int expected) {
        auto channel = std::make_shared<rabbitmq::CrossThreadChannel>(home, loops_.Home().get_executor());
        std::optional<HomeGuard> guard(loops_.Home().get_executor());
        int running = kWorkers;
        records_.resize(kWorkers);
        loops_.Start();
        for (int i = 0; i < kWorkers; ++i) {
            asio::co_spawn(loops_.Next(), work(channel, *home, loops_.Home(), records_[i], settlements_, expected),
                           [&](std::exception_ptr failure) {
                               if (failure) std::rethrow_exception(failure);
                               asio::post(loops_.Home(), [&] {
                                   if (--running == 0) guard.reset();
                               });
                           });
        }
        loops_.RunHome();
        loops_.Release();
        loops_.Join();
        EXPECT_EQ(running, 0);
    }

    io::LoopPool loops_{kLoops};
    std::vector<WorkerRecord> records_;
    std::atomic<int> settlements_{0};
};

TEST_F(CrossThreadChannelTest, ManyWorkersOnSeveralLoopsSettleEveryDeliveryOnceOnHome) {
    constexpr int kDeliveries = 3000;
    auto home = std::make_shared<HomeChannel>(loops_.Home());
    home->Add(kDeliveries);
    runWorkers(home, kDeliveries);

    EXPECT_EQ(home->offHome(), 0);
    int taken = 0;
    for (const auto& record : records_) {
        taken += record.taken;
        EXPECT_EQ(record.resumedElsewhere, 0);
        EXPECT_TRUE(record.failures.empty()) << record.failures.front();
    }
    EXPECT_EQ(taken, kDeliveries);
    ASSERT_EQ(home->settled().size(), static_cast<std::size_t>(kDeliveries));
    for (const auto& [tag, how] : home->settled()) {
        EXPECT_EQ(how, std::vector<std::string>{tag % 3 == 0 ? "nack" : "ack"}) << "delivery " << tag;
    }
    // Publish's borrowed texts reached home intact.
    ASSERT_EQ(home->published().size(), static_cast<std::size_t>(kDeliveries / 3));
    EXPECT_EQ(std::count(home->published().begin(), home->published().end(),
                         "email_queue.retry m2 request 2"),
              1);
}

// A failed call's error comes back to the worker as home gave it, on the worker's loop.
TEST_F(CrossThreadChannelTest, AFailedSettlementReachesTheWorkerUnchanged) {
    auto home = std::make_shared<HomeChannel>(loops_.Home());
    auto channel = std::make_shared<rabbitmq::CrossThreadChannel>(home, loops_.Home().get_executor());
    std::optional<HomeGuard> guard(loops_.Home().get_executor());
    std::optional<base::Status> first, second;
    bool onItsLoop = false;
    loops_.Start();
    asio::co_spawn(
        loops_.At(1),
        [&]() -> asio::awaitable<void> {
            first = co_await channel->Ack(7);
            second = co_await channel->Ack(7);
            onItsLoop = loops_.At(1).get_executor().running_in_this_thread();
        },
        [&](std::exception_ptr failure) {
            if (failure) std::rethrow_exception(failure);
            asio::post(loops_.Home(), [&] { guard.reset(); });
        });
    loops_.RunHome();
    loops_.Release();
    loops_.Join();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->has_value());
    ASSERT_FALSE(second->has_value());
    EXPECT_EQ(second->error().Message(), "delivery 7 settled twice");
    EXPECT_TRUE(onItsLoop);
    EXPECT_EQ(home->offHome(), 0);
}

// The stop on home wakes every worker waiting in Next on whatever loop; each gets
// nothing and ends.
TEST_F(CrossThreadChannelTest, TheStopReleasesWorkersWaitingOnEveryLoop) {
    auto home = std::make_shared<HomeChannel>(loops_.Home());
    asio::co_spawn(
        loops_.Home(),
        [home]() -> asio::awaitable<void> {
            co_await home->WaitForWaiters(kWorkers);
            home->Stop();
        },
        asio::detached);
    runWorkers(home, -1);

    EXPECT_EQ(home->offHome(), 0);
    for (const auto& record : records_) {
        EXPECT_EQ(record.taken, 0);
        EXPECT_EQ(record.resumedElsewhere, 0);
    }
    EXPECT_TRUE(home->settled().empty());
}

}  // namespace
