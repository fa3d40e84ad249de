// Consuming with the client against the rig's broker: the delivery stream, settling
// deliveries, and how the stream ends.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "amqp/connection.hpp"
#include "io_loop.hpp"
#include "rig/rig.hpp"

namespace {

using Conn = std::shared_ptr<amqp::Connection>;
using Chan = std::shared_ptr<amqp::Channel>;
using Stream = std::shared_ptr<amqp::DeliveryStream>;

// A default-constructed value holds three null pointers. That is what consume() returns on
// failure, so tests check stream before going on.
struct Consuming {
    Conn conn;
    Chan channel;
    Stream stream;
};

asio::awaitable<base::Result<Consuming>> startConsuming(std::string url, std::string queue, std::uint16_t prefetch) {
    auto conn = co_await amqp::Connection::Open(url);
    if (!conn) co_return base::Fail(conn.error());
    auto channel = co_await (*conn)->OpenChannel();
    if (!channel) co_return base::Fail(channel.error());
    // The prefetch limit must be set before Consume, because with the last argument false RabbitMQ
    // applies it to consumers started afterwards on the channel.
    if (auto qos = co_await (*channel)->Qos(prefetch, 0, false); !qos) co_return base::Fail(qos.error());
    // Without automatic acknowledgement each delivery stays unsettled, and counts against the
    // prefetch limit, until the test acks or nacks it.
    auto stream = co_await (*channel)->Consume(queue, "", amqp::ConsumeOptions{.AutoAck = false});
    if (!stream) co_return base::Fail(stream.error());
    co_return Consuming{*conn, *channel, *stream};
}

// An empty optional means the stream has ended. Run adds an outer layer that is empty when the
// wait itself did not finish.
asio::awaitable<std::optional<amqp::Delivery>> next(Stream stream) { co_return co_await stream->Next(); }

// The false here and in nack means that only this tag is settled, not the earlier ones too.
asio::awaitable<base::Status> ack(Chan channel, std::uint64_t tag) { co_return co_await channel->Ack(tag, false); }

asio::awaitable<base::Status> nack(Chan channel, std::uint64_t tag, bool requeue) {
    co_return co_await channel->Nack(tag, false, requeue);
}

// Both closes run before either result is looked at, so a failing channel does not leave the
// connection open. If both fail, the channel's error is the one returned.
asio::awaitable<base::Status> closeBoth(Consuming c) {
    auto channel = co_await c.channel->Close();
    auto conn = co_await c.conn->Close();
    if (!channel) co_return channel;
    co_return conn;
}

class ConsumeTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto broker = rig::Broker::FromEnvironment();
        ASSERT_TRUE(broker) << broker.error().Message();
        broker_ = std::make_unique<rig::Broker>(*broker);
        auto vhost = rig::ScopedVhost::Create(*broker_, "amqp-consume");
        ASSERT_TRUE(vhost) << vhost.error().Message();
        vhost_ = std::make_unique<rig::ScopedVhost>(std::move(*vhost));
    }
    static void TearDownTestSuite() {
        vhost_.reset();
        broker_.reset();
    }

    void SetUp() override {
        // Suite setup may have stopped early and left these pointers null. Failing here keeps them
        // from being dereferenced and makes GoogleTest skip the test body.
        if (!broker_ || !vhost_) GTEST_FAIL() << "no broker";
        // A new queue for every test keeps leftover messages of one test away from the next.
        queue_ = rig::UniqueName("amqp-q");
        ASSERT_TRUE(peer().DeclareQueue(queue_, true));
    }

    rig::Peer peer() const { return rig::Peer(*broker_, vhost_->Name()); }
    std::string url() const { return broker_->AmqpUrl("guest", "guest", vhost_->Name()); }

    void publish(const std::vector<std::string>& bodies) {
        // A failed ASSERT leaves only this helper, not the calling test, which carries on with
        // fewer messages.
        for (const auto& body : bodies) ASSERT_TRUE(peer().Publish(queue_, body));
    }

    Consuming consume(std::uint16_t prefetch = 10) {
        auto started = loop_.Run(startConsuming(url(), queue_, prefetch));
        EXPECT_TRUE(started && *started) << (started && !*started ? started->error().Message() : "");
        return started && *started ? **started : Consuming{};
    }

    // An unfinished wait and an ended stream both come back as nullopt. Tests that must tell them
    // apart run next() themselves.
    std::optional<amqp::Delivery> take(const Stream& stream) {
        auto delivery = loop_.Run(next(stream));
        return delivery ? *delivery : std::nullopt;
    }

    static inline std::unique_ptr<rig::Broker> broker_;
    static inline std::unique_ptr<rig::ScopedVhost> vhost_;
    std::string queue_;
    IoLoop loop_;
};

TEST_F(ConsumeTest, DeliveriesArriveInOrderAndSettleAsAsked) {
    publish({"first", "second", "third"});
    Consuming c = consume();
    ASSERT_TRUE(c.stream);
    std::vector<amqp::Delivery> got;
    for (int i = 0; i < 3; ++i) {
        auto delivery = take(c.stream);
        ASSERT_TRUE(delivery) << i;
        got.push_back(*delivery);
    }
    EXPECT_EQ(got[0].Body, "first");
    EXPECT_EQ(got[1].Body, "second");
    EXPECT_EQ(got[2].Body, "third");
    EXPECT_THAT(got[0].ConsumerTag, testing::MatchesRegex("ctag-.*-[0-9]+"));
    EXPECT_EQ(got[0].RoutingKey, queue_);

    ASSERT_TRUE(*loop_.Run(ack(c.channel, got[0].DeliveryTag)));
    ASSERT_TRUE(*loop_.Run(nack(c.channel, got[1].DeliveryTag, true)));
    // Without requeue the message is dropped, so only "second" can come back.
    ASSERT_TRUE(*loop_.Run(nack(c.channel, got[2].DeliveryTag, false)));
    // The requeued one comes straight back, marked as redelivered.
    auto again = take(c.stream);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Body, "second");
    EXPECT_TRUE(again->Redelivered);
    ASSERT_TRUE(*loop_.Run(ack(c.channel, again->DeliveryTag)));

    auto closed = loop_.Run(closeBoth(c));
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed) << closed->error().Message();
    // The queue is inspected after closing because the broker puts unsettled deliveries back when
    // their channel closes. One acked, one requeued and then acked and one dropped leave 0; a
    // settlement that got lost would show up as a message.
    auto state = peer().InspectQueue(queue_);
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(state->messages, 0u);
}

// Each waiter takes deliveries until Next returns empty, then counts itself as ended once. The
// shared pointers keep both results alive for detached tasks that outlast the caller.
asio::awaitable<void> takeUntilEnd(Stream stream, std::shared_ptr<std::vector<std::string>> bodies,
                                   std::shared_ptr<int> ended) {
    while (auto delivery = co_await stream->Next()) bodies->push_back(delivery->Body);
    ++*ended;
}

// Many tasks wait at once; each delivery reaches exactly one of them.
asio::awaitable<std::vector<std::string>> takeWithWaiters(Stream stream, int waiters, std::size_t wanted) {
    auto bodies = std::make_shared<std::vector<std::string>>();
    auto ended = std::make_shared<int>(0);
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < waiters; ++i) asio::co_spawn(executor, takeUntilEnd(stream, bodies, ended), asio::detached);
    asio::steady_timer poll(executor);
    // Waits at most 200 times 50 ms, about 10 s, and stops as soon as the wanted number has
    // arrived.
    for (int i = 0; i < 200 && bodies->size() < wanted; ++i) {
        poll.expires_after(std::chrono::milliseconds(50));
        co_await poll.async_wait(asio::use_awaitable);
    }
    // Release has to end the stream for all waiters still suspended in Next; the loop below gives
    // them about 1 s to count themselves out.
    stream->Release();
    for (int i = 0; i < 100 && *ended < waiters; ++i) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(asio::use_awaitable);
    }
    // The extra entry makes the caller's comparison fail with a readable reason when a waiter is
    // stuck.
    if (*ended < waiters) bodies->push_back("(some waiters never woke)");
    co_return *bodies;
}

TEST_F(ConsumeTest, EachDeliveryGoesToExactlyOneOfManyWaiters) {
    std::vector<std::string> sent;
    for (int i = 0; i < 12; ++i) sent.push_back("m" + std::to_string(i));
    publish(sent);
    // A prefetch of 100 lets all 12 messages arrive, although none of them is acknowledged.
    Consuming c = consume(100);
    ASSERT_TRUE(c.stream);
    // With 200 waiters for 12 messages, at least 188 get nothing and must be woken by the release.
    auto bodies = loop_.Run(takeWithWaiters(c.stream, 200, sent.size()));
    ASSERT_TRUE(bodies);
    // Order between waiters is left open, but the counts must match, so a lost or doubled delivery
    // fails.
    EXPECT_THAT(*bodies, testing::UnorderedElementsAreArray(sent));
    loop_.Run(closeBoth(c));
}

TEST_F(ConsumeTest, DeletingTheQueueEndsTheStreamAfterWhatItHolds) {
    publish({"held"});
    Consuming c = consume();
    ASSERT_TRUE(c.stream);
    // Let the delivery reach the stream's buffer before the queue goes.
    auto first = take(c.stream);
    ASSERT_TRUE(first);
    // The delivery taken above is still unacknowledged when the queue goes.
    ASSERT_TRUE(peer().DeleteQueue(queue_));
    auto after = loop_.Run(next(c.stream));
    ASSERT_TRUE(after);
    // The run finished, but with no delivery: the wait ended because the stream did.
    EXPECT_FALSE(*after);
    EXPECT_TRUE(c.stream->Ended());
    // The channel itself stays open.
    EXPECT_FALSE(c.channel->IsClosed());
    loop_.Run(closeBoth(c));
}

TEST_F(ConsumeTest, ABrokerClosedConnectionEndsTheStreamAndFailsLaterCalls) {
    // Nothing was published, so the wait below can finish without a timeout only if the stream
    // ends.
    Consuming c = consume();
    ASSERT_TRUE(c.stream);
    // The vhost is this test process's own, so ours is the only connection it closes.
    auto closedByBroker = broker_->Ctl({"close_all_connections", "-p", vhost_->Name(), "test says goodbye"});
    ASSERT_TRUE(closedByBroker) << closedByBroker.error().Message();
    auto after = loop_.Run(next(c.stream));
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    EXPECT_TRUE(c.conn->IsClosed());
    EXPECT_TRUE(c.channel->IsClosed());
    // No delivery ever carried this tag; the call has to fail because the channel is closed,
    // whatever the tag.
    auto acked = loop_.Run(ack(c.channel, 1));
    ASSERT_TRUE(acked);
    ASSERT_FALSE(*acked);
    EXPECT_EQ(acked->error().Message(), R"(Exception (504) Reason: "channel/connection is not open")");
    auto closed = loop_.Run(closeBoth(c));
    ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed);
}

TEST_F(ConsumeTest, ClosingTwiceReportsNotOpen) {
    Consuming c = consume();
    ASSERT_TRUE(c.stream);
    auto first = loop_.Run(closeBoth(c));
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first) << first->error().Message();
    EXPECT_TRUE(c.stream->Ended());
    // closeBoth takes a copy of the pointers, so c still refers to the same closed objects.
    auto second = loop_.Run(closeBoth(c));
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    // This is the channel's error, since closeBoth returns that one first.
    EXPECT_EQ(second->error().Message(), R"(Exception (504) Reason: "channel/connection is not open")");
}

}  // namespace
