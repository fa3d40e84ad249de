#include "amqp/delivery_stream.hpp"

#include <memory>
#include <set>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

namespace amqp {
namespace {

amqp::Delivery delivery(std::uint64_t tag) { return amqp::Delivery{.DeliveryTag = tag, .Body = "m" + std::to_string(tag)}; }

asio::awaitable<void> takeOnce(DeliveryStream& stream, std::vector<std::optional<Delivery>>& results) {
    results.push_back(co_await stream.Next());
}

// A stream with takers that each record what their Next() gave them.
class DeliveryStreamTest : public testing::Test {
protected:
    // Starts `count` takers that each call Next() once.
    void startTakers(int count) {
        for (int i = 0; i < count; ++i) {
            asio::co_spawn(io_, takeOnce(stream_, results_), asio::detached);
        }
        run();
    }

    // Runs whatever is ready. An io_context that ran out of work counts as stopped until
    // restarted, so every round restarts it.
    void run() {
        io_.restart();
        io_.poll();
    }

    std::vector<std::uint64_t> takenTags() const {
        std::vector<std::uint64_t> tags;
        for (const auto& r : results_)
            if (r) tags.push_back(r->DeliveryTag);
        return tags;
    }

    std::size_t nothings() const {
        std::size_t n = 0;
        for (const auto& r : results_) n += r ? 0 : 1;
        return n;
    }

    asio::io_context io_;
    DeliveryStream stream_{io_.get_executor()};
    std::vector<std::optional<Delivery>> results_;
};

TEST_F(DeliveryStreamTest, EachDeliveryGoesToExactlyOneWaitingTaker) {
    startTakers(10);
    EXPECT_TRUE(results_.empty());
    for (std::uint64_t tag = 1; tag <= 4; ++tag) stream_.Push(delivery(tag));
    run();
    EXPECT_EQ(takenTags(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    stream_.Release();
    run();
    EXPECT_EQ(results_.size(), 10u);
    EXPECT_EQ(nothings(), 6u);
}

TEST_F(DeliveryStreamTest, DeliveriesBeforeAnyTakerWaitInOrder) {
    for (std::uint64_t tag = 1; tag <= 3; ++tag) stream_.Push(delivery(tag));
    EXPECT_EQ(stream_.Buffered(), 3u);
    startTakers(3);
    EXPECT_EQ(takenTags(), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(stream_.Buffered(), 0u);
}

TEST_F(DeliveryStreamTest, ACancelledConsumerHandsOutWhatItHoldsThenEnds) {
    stream_.Push(delivery(1));
    stream_.Push(delivery(2));
    stream_.Finish(true);
    EXPECT_FALSE(stream_.Ended());
    stream_.Push(delivery(3));  // nothing arrives after the end was announced
    startTakers(3);
    EXPECT_EQ(takenTags(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(nothings(), 1u);
    EXPECT_TRUE(stream_.Ended());
}

TEST_F(DeliveryStreamTest, ALostChannelDropsWhatItHoldsAndWakesEveryTaker) {
    startTakers(2);
    stream_.Finish(false);
    run();
    EXPECT_EQ(nothings(), 2u);
    DeliveryStream held(io_.get_executor());
    held.Push(delivery(1));
    held.Finish(false);
    EXPECT_TRUE(held.Ended());
    EXPECT_EQ(held.Buffered(), 0u);
}

// The stop wins over a delivery that is ready at the same moment: a taker already woken
// by Release() sees nothing even if a delivery is pushed before it runs.
TEST_F(DeliveryStreamTest, ReleaseWinsOverDeliveriesReadyAtTheSameMoment) {
    stream_.Push(delivery(1));
    startTakers(1);
    startTakers(2);
    stream_.Release();
    stream_.Push(delivery(2));
    run();
    EXPECT_EQ(takenTags(), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(nothings(), 2u);
    stream_.Push(delivery(3));
    startTakers(1);
    EXPECT_EQ(nothings(), 3u);
}

TEST_F(DeliveryStreamTest, ManyTakersAndDeliveriesPairOneToOne) {
    startTakers(1000);
    for (std::uint64_t tag = 1; tag <= 1000; ++tag) stream_.Push(delivery(tag));
    run();
    const auto tags = takenTags();
    EXPECT_EQ(tags.size(), 1000u);
    EXPECT_EQ(std::set<std::uint64_t>(tags.begin(), tags.end()).size(), 1000u);
}

}  // namespace
}  // namespace amqp
