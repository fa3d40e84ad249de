// The workers' channel across broker connections, against a scripted broker on loopback:
// a delivery taken on a lost connection is never settled on the next one, a retry copy
// still awaiting its confirmation when the connection goes fails instead of waiting on,
// and nothing is taken while the broker blocks the connection, whose length is logged
// once it ends.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker_script.hpp"
#include "amqp/content_header.hpp"
#include "log_capture/standard_error.hpp"
#include "rabbitmq/broker_link.hpp"
#include "rabbitmq/resumable_channel.hpp"

namespace {

using namespace amqp::method;
using namespace std::chrono_literals;
using amqp::test::ScriptedBroker;
using amqp::test::wire;
using asio::ip::tcp;
using rabbitmq::BrokerLink;
using rabbitmq::ResumableChannel;
using rabbitmq::test::delivery;
using rabbitmq::test::takeConsumer;

class ResumableChannelTest : public testing::Test {
protected:
    using Script = std::function<asio::awaitable<void>()>;

    ResumableChannelTest() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        cfg_.RabbitMQ.QueueName = "q";
        cfg_.App.MaxWorkers = 2;
        auto uri = amqp::ParseURI("amqp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
                                  "/?heartbeat=0");
        EXPECT_TRUE(uri);
        if (uri) uri_ = *uri;
    }

    // Runs both scripts until both are done, however long that takes.
    void play(const Script& broker, const Script& client) {
        bool brokerDone = false, clientDone = false;
        asio::co_spawn(io_, run(broker, brokerDone), asio::detached);
        asio::co_spawn(io_, run(client, clientDone), asio::detached);
        while (!(brokerDone && clientDone) && io_.run_one() != 0) {
        }
        EXPECT_TRUE(brokerDone) << "the broker's script did not finish";
        EXPECT_TRUE(clientDone) << "the client's script did not finish";
    }

    asio::awaitable<ScriptedBroker> accept() {
        co_return ScriptedBroker(co_await acceptor_.async_accept(asio::use_awaitable));
    }

    // A link consuming "q", or null after a recorded failure.
    asio::awaitable<std::shared_ptr<BrokerLink>> link() {
        auto opened = co_await rabbitmq::OpenLink(uri_, cfg_);
        EXPECT_TRUE(opened) << opened.error().Message();
        if (!opened) co_return nullptr;
        auto consuming = co_await rabbitmq::Consume(**opened, "q");
        EXPECT_TRUE(consuming) << consuming.error().Message();
        co_return consuming ? *opened : nullptr;
    }

    // A new link, made the channel's current one, and the first delivery taken from it;
    // nothing after a recorded failure.
    asio::awaitable<std::optional<amqp::Delivery>> useAndTake(ResumableChannel& channel, std::shared_ptr<BrokerLink>& used) {
        used = co_await link();
        if (!used) co_return std::nullopt;
        channel.Use(used);
        auto taken = co_await channel.Next();
        EXPECT_TRUE(taken);
        co_return taken;
    }

    static asio::awaitable<void> waitUntil(const std::function<bool()>& condition) {
        while (!condition()) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    config::Config cfg_;
    amqp::URI uri_;

private:
    static asio::awaitable<void> run(Script script, bool& done) {
        co_await script();
        done = true;
    }
};

// Delivery tags start over on every channel: the first delivery of the second connection
// has a tag of the broker's that the first one's also had.
TEST_F(ResumableChannelTest, ADeliveryOfALostConnectionIsNeverSettledOnTheNext) {
    bool taken = false, staleSettled = false;
    play(
        [&]() -> asio::awaitable<void> {
            ScriptedBroker first = co_await accept();
            const std::string tag = co_await takeConsumer(first);
            const std::string a = delivery(tag, 1, "a");
            co_await first.Say(a);
            co_await waitUntil([&] { return taken; });
            first.Hangup();

            ScriptedBroker second = co_await accept();
            const std::string tag2 = co_await takeConsumer(second);
            co_await waitUntil([&] { return staleSettled; });
            const std::string b = delivery(tag2, 1, "b");
            co_await second.Say(b);
            // The first thing the broker hears on the new channel is the ack of "b".
            auto ack = co_await second.Next();
            EXPECT_TRUE(ack && std::holds_alternative<BasicAck>(ack->Message));
            if (ack && std::holds_alternative<BasicAck>(ack->Message)) {
                EXPECT_EQ(std::get<BasicAck>(ack->Message).DeliveryTag, 1u);
            }
            // And nothing after it: the stale nack and ack never went out.
            second.Hangup();
        },
        [&]() -> asio::awaitable<void> {
            const auto channel = std::make_shared<ResumableChannel>(io_.get_executor());
            std::shared_ptr<BrokerLink> first;
            auto a = co_await useAndTake(*channel, first);
            if (!a) co_return;
            EXPECT_EQ(a->Body, "a");
            taken = true;

            co_await waitUntil([&] { return channel->Lost(); });
            EXPECT_EQ(channel->LossReason(), R"(Exception (501) Reason: "EOF")");
            EXPECT_EQ(channel->Drop(), first);
            auto second = co_await link();
            if (!second) co_return;
            channel->Use(second);
            EXPECT_FALSE(co_await channel->Nack(a->DeliveryTag, true));
            EXPECT_FALSE(co_await channel->Ack(a->DeliveryTag));
            staleSettled = true;

            auto b = co_await channel->Next();
            EXPECT_TRUE(b);
            if (!b) co_return;
            EXPECT_EQ(b->Body, "b");
            EXPECT_NE(b->DeliveryTag, a->DeliveryTag);
            EXPECT_TRUE(co_await channel->Ack(b->DeliveryTag));
            EXPECT_EQ(channel->Unsettled(), 0u);
            co_await waitUntil([&] { return channel->Lost(); });  // the broker hung up
        });
}

// With retries on, a worker copies a failed delivery to a delay queue and settles the
// delivery only once the broker confirmed the copy. The connection dies while the copy's
// confirmation is outstanding: the copy fails at once (the worker is not left waiting on
// a dead channel), the delivery is settled nowhere (the broker requeues it: a duplicate
// copy at worst), and the next connection's channel is in confirm mode again, its first
// word a copy of its own, never a settlement of the old tag.
TEST_F(ResumableChannelTest, ACopyAwaitingItsConfirmFailsWhenTheConnectionGoesAndSettlesNothing) {
    cfg_.Retry.Limit = 2;
    cfg_.Retry.Delays = {1s};
    bool firstConfirming = false, secondConfirming = false, copyFailed = false;
    play(
        [&]() -> asio::awaitable<void> {
            ScriptedBroker first = co_await accept();
            const std::string tag = co_await takeConsumer(first, &firstConfirming);
            const std::string a = delivery(tag, 1, "a");
            co_await first.Say(a);
            auto publish = co_await first.Next();
            EXPECT_TRUE(publish && std::holds_alternative<BasicPublish>(publish->Message));
            if (publish && std::holds_alternative<BasicPublish>(publish->Message)) {
                EXPECT_EQ(std::get<BasicPublish>(publish->Message).RoutingKey, "q.retry.1s");
            }
            // No basic.ack for it: the connection ends with the copy unconfirmed.
            first.Hangup();

            ScriptedBroker second = co_await accept();
            const std::string tag2 = co_await takeConsumer(second, &secondConfirming);
            auto next = co_await second.Next();
            EXPECT_TRUE(next && std::holds_alternative<BasicPublish>(next->Message)) << "a stale settlement went out";
            const std::string confirm = wire(1, BasicAck{.DeliveryTag = 1});
            co_await second.Say(confirm);
            auto last = co_await second.Next();
            EXPECT_TRUE(!last || std::holds_alternative<ConnectionClose>(last->Message)) << "more than the copy was sent";
            second.Hangup();
        },
        [&]() -> asio::awaitable<void> {
            const auto channel = std::make_shared<ResumableChannel>(io_.get_executor());
            std::shared_ptr<BrokerLink> first;
            auto a = co_await useAndTake(*channel, first);
            if (!a) co_return;
            const auto copied = co_await channel->Publish("q.retry.1s", a->Properties, a->Body);
            EXPECT_FALSE(copied) << "confirmed by a broker that never confirmed";
            copyFailed = !copied;
            co_await waitUntil([&] { return channel->Lost(); });
            // The worker's next step after a refused copy: the nack fails, nothing is written.
            EXPECT_FALSE(co_await channel->Nack(a->DeliveryTag, true));
            EXPECT_FALSE(co_await channel->Publish("q.retry.1s", a->Properties, a->Body)) << "published while down";

            EXPECT_EQ(channel->Drop(), first);
            auto second = co_await link();
            if (!second) co_return;
            channel->Use(second);
            EXPECT_FALSE(co_await channel->Ack(a->DeliveryTag));
            EXPECT_TRUE(co_await channel->Publish("q.retry.1s", a->Properties, a->Body));
            (void)co_await second->Conn->Close();
        });
    EXPECT_TRUE(firstConfirming);
    EXPECT_TRUE(secondConfirming) << "the new channel was not put in confirm mode";
    EXPECT_TRUE(copyFailed);
}

// When no connection follows (the plan that never retries), the workers end with the lost
// one's stream. A consumer the broker cancelled leaves its channel open: what was taken
// and what was still buffered are handed out and settled on that channel, as the broker
// expects, and only then does the channel give nothing.
TEST_F(ResumableChannelTest, OnceEndedTheLostStreamIsDrainedAndSettledOnItsOwnChannel) {
    play(
        [&]() -> asio::awaitable<void> {
            ScriptedBroker broker = co_await accept();
            const std::string tag = co_await takeConsumer(broker);
            const std::string both = delivery(tag, 1, "a") + delivery(tag, 2, "b") +
                                     wire(1, BasicCancel{.ConsumerTag = tag, .NoWait = true});
            co_await broker.Say(both);
            for (const std::uint64_t expected : {1u, 2u}) {
                auto ack = co_await broker.Next();
                // The client's close comes first when an ack never went out.
                EXPECT_TRUE(ack && std::holds_alternative<BasicAck>(ack->Message)) << "no ack for tag " << expected;
                if (!ack || !std::holds_alternative<BasicAck>(ack->Message)) break;
                EXPECT_EQ(std::get<BasicAck>(ack->Message).DeliveryTag, expected);
            }
            broker.Hangup();
        },
        [&]() -> asio::awaitable<void> {
            const auto channel = std::make_shared<ResumableChannel>(io_.get_executor());
            std::shared_ptr<BrokerLink> current;
            auto a = co_await useAndTake(*channel, current);
            if (!a) co_return;
            co_await waitUntil([&] { return channel->Lost(); });
            EXPECT_EQ(current->Deliveries->Buffered(), 1u);

            std::optional<std::optional<amqp::Delivery>> b;
            asio::co_spawn(
                io_, [&]() -> asio::awaitable<void> { b = co_await channel->Next(); }, asio::detached);
            co_await asio::post(io_, asio::use_awaitable);
            co_await asio::post(io_, asio::use_awaitable);
            EXPECT_FALSE(b) << "taken from a lost stream before the end was said";

            channel->End();
            co_await waitUntil([&] { return b.has_value(); });
            EXPECT_TRUE(*b);
            if (!*b) co_return;
            EXPECT_EQ((*b)->Body, "b");
            EXPECT_FALSE(co_await channel->Next()) << "more than the stream held";
            EXPECT_TRUE(co_await channel->Ack(a->DeliveryTag));
            EXPECT_TRUE(co_await channel->Ack((*b)->DeliveryTag));
            EXPECT_EQ(channel->Current(), current) << "the lost link must stay for the stop";
            (void)co_await current->Conn->Close();
        });
}

TEST_F(ResumableChannelTest, NothingIsTakenWhileTheBrokerBlocksTheConnection) {
    logcapture::StandardError log;
    bool checked = false;
    play(
        [&]() -> asio::awaitable<void> {
            ScriptedBroker broker = co_await accept();
            const std::string tag = co_await takeConsumer(broker);
            const std::string blockedThenA = wire(0, ConnectionBlocked{.Reason = "low on memory"}) + delivery(tag, 1, "a");
            co_await broker.Say(blockedThenA);
            co_await waitUntil([&] { return checked; });
            const std::string unblocked = wire(0, ConnectionUnblocked{});
            co_await broker.Say(unblocked);
            EXPECT_TRUE(co_await broker.expect<BasicAck>());
            broker.Hangup();
        },
        [&]() -> asio::awaitable<void> {
            const auto channel = std::make_shared<ResumableChannel>(io_.get_executor());
            auto current = co_await link();
            if (!current) co_return;
            channel->Use(current);
            co_await waitUntil([&] { return current->Conn->IsBlocked() && current->Deliveries->Buffered() == 1; });

            std::optional<amqp::Delivery> a;
            asio::co_spawn(
                io_, [&]() -> asio::awaitable<void> { a = co_await channel->Next(); }, asio::detached);
            // Handlers run in the order posted: after these the task above is waiting.
            co_await asio::post(io_, asio::use_awaitable);
            co_await asio::post(io_, asio::use_awaitable);
            EXPECT_FALSE(a) << "taken while blocked";
            EXPECT_EQ(current->Deliveries->Buffered(), 1u);
            EXPECT_THAT(log.TakeMessages(), testing::IsEmpty()) << "logged before the block ended";
            checked = true;

            co_await waitUntil([&] { return a.has_value(); });
            EXPECT_FALSE(current->Conn->IsBlocked());
            EXPECT_THAT(log.TakeMessages(), testing::ElementsAre(testing::MatchesRegex(
                                                R"(RabbitMQ connection was blocked for [0-9]+\.[0-9] s: low on memory)")));
            EXPECT_EQ(a->Body, "a");
            EXPECT_TRUE(co_await channel->Ack(a->DeliveryTag));
            co_await waitUntil([&] { return channel->Lost(); });
        });
}

}  // namespace
