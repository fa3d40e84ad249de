// The consumer's own channel, the AMQP client over a scripted broker on loopback, on the
// home loop; workers on three other loops take and settle through CrossThreadChannel.
// TSan watches the client: any of its state touched from a worker's thread is a race.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "broker_script.hpp"
#include "io/loop_pool.hpp"
#include "io/wake_event.hpp"
#include "rabbitmq/broker_link.hpp"
#include "rabbitmq/cross_thread_channel.hpp"

namespace {

using namespace amqp::method;
using asio::ip::tcp;
using rabbitmq::test::delivery;
using rabbitmq::test::ScriptedBroker;
using rabbitmq::test::takeConsumer;

TEST(CrossThreadAmqpTest, WorkersOnOtherLoopsSettleEachDeliveryOnceThroughTheClientOnHome) {
    constexpr std::uint64_t kDeliveries = 400;
    constexpr int kWorkers = 12;
    io::LoopPool loops(4);
    asio::io_context& home = loops.Home();
    tcp::acceptor acceptor(home, {asio::ip::make_address("127.0.0.1"), 0});
    config::Config cfg;
    cfg.RabbitMQ.QueueName = "q";
    cfg.App.MaxWorkers = kWorkers;
    const auto uri =
        amqp::ParseURI("amqp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/?heartbeat=0");
    ASSERT_TRUE(uri) << uri.error().Message();

    // Touched on home only: by the broker's script and by the workers' ends, posted there.
    std::map<std::uint64_t, std::vector<std::string>> settled;
    std::shared_ptr<amqp::DeliveryStream> stream;
    io::WakeEvent changed(home.get_executor());
    int running = kWorkers;
    bool brokerDone = false, clientDone = false;
    // Touched by the workers.
    std::atomic<int> taken{0};
    std::atomic<int> resumedElsewhere{0};
    std::atomic<int> failedSettlements{0};

    const auto worker = [&](std::shared_ptr<rabbitmq::DeliveryChannel> channel) -> asio::awaitable<void> {
        const std::thread::id mine = std::this_thread::get_id();
        while (auto d = co_await channel->Next()) {
            if (std::this_thread::get_id() != mine) resumedElsewhere.fetch_add(1);
            taken.fetch_add(1);
            const base::Status status = d->DeliveryTag % 4 == 0 ? co_await channel->Nack(d->DeliveryTag, true)
                                                                : co_await channel->Ack(d->DeliveryTag);
            if (std::this_thread::get_id() != mine) resumedElsewhere.fetch_add(1);
            if (!status) failedSettlements.fetch_add(1);
        }
        if (std::this_thread::get_id() != mine) resumedElsewhere.fetch_add(1);
    };

    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
            ScriptedBroker broker(co_await acceptor.async_accept(asio::use_awaitable));
            const std::string tag = co_await takeConsumer(broker);
            for (std::uint64_t i = 1; i <= kDeliveries; ++i) {
                const std::string bytes = delivery(tag, i, "request " + std::to_string(i));
                co_await broker.Say(bytes);
            }
            while (settled.size() < kDeliveries) {
                auto sent = co_await broker.Next();
                if (!sent) {
                    ADD_FAILURE() << "the client hung up with " << settled.size() << " settled";
                    break;
                }
                if (const auto* ack = std::get_if<BasicAck>(&sent->Message)) {
                    settled[ack->DeliveryTag].push_back(ack->Multiple ? "ack multiple" : "ack");
                } else if (const auto* nack = std::get_if<BasicNack>(&sent->Message)) {
                    settled[nack->DeliveryTag].push_back(nack->Requeue ? "nack requeue" : "nack");
                }
            }
            // The stop: the stream lets go of every worker waiting, on whatever loop.
            while (!stream) co_await changed.Wait();
            stream->Release();
            while (running != 0) co_await changed.Wait();
            broker.Hangup();
            brokerDone = true;
            changed.WakeAll();
        },
        asio::detached);
    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
            auto opened = co_await rabbitmq::OpenLink(*uri, cfg);
            EXPECT_TRUE(opened) << opened.error().Message();
            if (!opened) co_return;
            const std::shared_ptr<rabbitmq::BrokerLink> link = *opened;
            const auto consuming = co_await rabbitmq::Consume(*link, "q");
            EXPECT_TRUE(consuming) << consuming.error().Message();
            if (!consuming) co_return;
            stream = link->Deliveries;
            changed.WakeAll();
            auto channel = std::make_shared<rabbitmq::CrossThreadChannel>(
                std::make_shared<rabbitmq::AmqpDeliveryChannel>(link->Channel, link->Deliveries), home.get_executor());
            for (int i = 0; i < kWorkers; ++i) {
                asio::co_spawn(loops.At(1 + static_cast<std::size_t>(i) % 3), worker(channel),
                               [&](std::exception_ptr failure) {
                                   if (failure) std::rethrow_exception(failure);
                                   asio::post(home, [&] {
                                       --running;
                                       changed.WakeAll();
                                   });
                               });
            }
            while (!brokerDone) co_await changed.Wait();
            clientDone = true;
            // The connection's own tasks end with the loops.
            loops.Stop();
        },
        asio::detached);
    loops.Start();
    loops.RunHome();
    loops.Release();
    loops.Stop();
    loops.Join();

    EXPECT_TRUE(brokerDone);
    EXPECT_TRUE(clientDone);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(taken.load(), static_cast<int>(kDeliveries));
    EXPECT_EQ(resumedElsewhere.load(), 0);
    EXPECT_EQ(failedSettlements.load(), 0);
    ASSERT_EQ(settled.size(), kDeliveries);
    for (const auto& [tag, how] : settled) {
        EXPECT_EQ(how, std::vector<std::string>{tag % 4 == 0 ? "nack requeue" : "ack"}) << "delivery " << tag;
    }
}

}  // namespace
