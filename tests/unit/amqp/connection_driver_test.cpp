// The Asio driver against a scripted broker on loopback: what only the running connection
// can show (heartbeat checking, frames that share a read with the ones before them, many
// tasks writing at once, the socket going away).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include "amqp/connection.hpp"
#include "amqp/content_header.hpp"
#include "amqp/engine.hpp"
#include "scripted_broker.hpp"
#include "wire_helpers.hpp"

namespace amqp {
namespace {

using namespace method;
using namespace std::chrono_literals;
using asio::ip::tcp;
using test::Hex;
using test::ScriptedBroker;
using test::wire;

using BrokerScript = std::function<asio::awaitable<void>(ScriptedBroker&)>;
using ClientScript = std::function<asio::awaitable<void>()>;

// Tasks are plain coroutine functions: their arguments live in their own frames.
asio::awaitable<void> serveOne(tcp::acceptor& acceptor, const BrokerScript& script, bool& done) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    ScriptedBroker broker(std::move(socket));
    co_await script(broker);
    done = true;
}

asio::awaitable<void> runClient(const ClientScript& script, bool& done) {
    co_await script();
    done = true;
}

asio::awaitable<void> ackOnce(std::shared_ptr<Channel> channel, std::uint64_t tag, std::shared_ptr<int> remaining) {
    EXPECT_TRUE(co_await channel->Ack(tag, false));
    --*remaining;
}

struct ChannelOnConnection {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Channel> channel;
};

// A connection and its channel 1, or nothing after a recorded failure.
asio::awaitable<std::optional<ChannelOnConnection>> openChannel(std::string url) {
    auto conn = co_await Connection::Open(url);
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) co_return std::nullopt;
    auto channel = co_await (*conn)->OpenChannel();
    EXPECT_TRUE(channel);
    if (!channel) co_return std::nullopt;
    co_return ChannelOnConnection{*conn, *channel};
}

// A queue.declare with arguments far larger than any socket buffer; `declared` gets its outcome.
asio::awaitable<void> declareHuge(std::shared_ptr<Channel> channel, std::optional<base::Status>& declared) {
    Table arguments{Field{.Name = "x-padding", .Value = FieldValue{std::string(16 * 1024 * 1024, 'p')}}};
    auto info = co_await channel->QueueDeclare("q", {}, std::move(arguments));
    declared = info ? base::Status{} : base::Status(base::Fail(info.error()));
}

// An ack whose outcome does not matter, only that it comes.
asio::awaitable<void> settleOnce(std::shared_ptr<Channel> channel, std::uint64_t tag, std::shared_ptr<int> remaining) {
    (void)co_await channel->Ack(tag, false);
    --*remaining;
}

class DriverTest : public testing::Test {
protected:
    DriverTest() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}

    std::string url(const std::string& query) const {
        return "amqp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/?" + query;
    }

    // Runs the broker's script and the client's against each other until both are done,
    // however long that takes on this machine: a script that hangs is caught by the test
    // runner's time-out, and one left with nothing to wait for fails here at once.
    void play(const BrokerScript& brokerScript, const ClientScript& clientScript) {
        bool brokerDone = false;
        bool clientDone = false;
        asio::co_spawn(io_, serveOne(acceptor_, brokerScript, brokerDone), asio::detached);
        asio::co_spawn(io_, runClient(clientScript, clientDone), asio::detached);
        while (!(brokerDone && clientDone) && io_.run_one() != 0) {
        }
        EXPECT_TRUE(brokerDone) << "the broker's script did not finish";
        EXPECT_TRUE(clientDone) << "the client's script did not finish";
    }

    static asio::awaitable<void> pause(std::chrono::milliseconds span) {
        asio::steady_timer timer(co_await asio::this_coro::executor, span);
        co_await timer.async_wait(asio::use_awaitable);
    }

    // Returns once `condition` holds, looking again every millisecond.
    static asio::awaitable<void> waitUntil(const std::function<bool()>& condition) {
        while (!condition()) co_await pause(1ms);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
};

TEST_F(DriverTest, ABrokerThatFallsSilentIsGivenUpAndWasSentHeartbeats) {
    int heartbeatsSeen = 0;
    play(
        [&](ScriptedBroker& broker) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await broker.Open(1));
            // Silent from here on, only reading: channel.open goes unanswered.
            while (co_await broker.Next()) {
            }
            heartbeatsSeen = broker.heartbeats;
        },
        [&]() -> asio::awaitable<void> {
            auto conn = co_await Connection::Open(url("heartbeat=1"));
            EXPECT_TRUE(conn) << conn.error().Message();
            if (!conn) co_return;
            auto channel = co_await (*conn)->OpenChannel();
            EXPECT_FALSE(channel);
            if (!channel) {
                EXPECT_EQ(channel.error().Message(),
                          R"(Exception (501) Reason: "no frame from the broker within three half heartbeat intervals")");
            }
            EXPECT_TRUE((*conn)->IsClosed());
        });
    EXPECT_GE(heartbeatsSeen, 2);
}

// consume-ok, a whole delivery, and then the broker hanging up, all at once.
TEST_F(DriverTest, DeliveriesInTheSameReadAsConsumeOkReachTheStreamAndAHangupEndsIt) {
    play(
        [&](ScriptedBroker& broker) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await broker.OpenWithChannel());
            const std::string tag = co_await broker.ConsumerTag();
            if (tag.empty()) co_return;
            auto header = EncodeContentHeader(ContentHeader{60, 4, {}});
            const std::string burst = wire(1, BasicConsumeOk{.ConsumerTag = tag}) +
                                      wire(1, BasicDeliver{.ConsumerTag = tag, .DeliveryTag = 1, .RoutingKey = "q"}) +
                                      EncodeFrame(FrameType::Header, 1, *header) + EncodeFrame(FrameType::Body, 1, "body");
            co_await broker.Say(burst);
            co_await pause(100ms);
            broker.Hangup();
        },
        [&]() -> asio::awaitable<void> {
            auto opened = co_await openChannel(url("heartbeat=0"));
            if (!opened) co_return;
            auto& [conn, channel] = *opened;
            auto stream = co_await channel->Consume("q", "");
            EXPECT_TRUE(stream);
            if (!stream) co_return;
            auto first = co_await (*stream)->Next();
            EXPECT_TRUE(first);
            if (first) {
                EXPECT_EQ(first->Body, "body");
            }
            EXPECT_EQ(co_await (*stream)->Next(), std::nullopt);
            EXPECT_TRUE(conn->IsClosed());
            auto ack = co_await channel->Ack(1, false);
            EXPECT_FALSE(ack);
        });
}

TEST_F(DriverTest, AcksFromManyTasksArriveWholeAndOnce) {
    constexpr int kTasks = 500;
    std::set<std::uint64_t> acked;
    play(
        [&](ScriptedBroker& broker) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await broker.OpenWithChannel());
            for (int i = 0; i < kTasks; ++i) {
                auto sent = co_await broker.Next();
                if (!sent || !std::holds_alternative<BasicAck>(sent->Message)) break;
                acked.insert(std::get<BasicAck>(sent->Message).DeliveryTag);
            }
        },
        [&]() -> asio::awaitable<void> {
            auto opened = co_await openChannel(url("heartbeat=0"));
            if (!opened) co_return;
            auto& [conn, channel] = *opened;
            auto remaining = std::make_shared<int>(kTasks);
            const auto executor = co_await asio::this_coro::executor;
            for (int i = 1; i <= kTasks; ++i)
                asio::co_spawn(executor, ackOnce(channel, static_cast<std::uint64_t>(i), remaining), asio::detached);
            while (*remaining > 0) co_await pause(10ms);
        });
    EXPECT_EQ(acked.size(), static_cast<std::size_t>(kTasks));
}

// Acks pile up behind a write the broker does not read; the broker then closes the
// connection and hangs up before reading our close-ok. Every ack still learns its fate.
// A declare far larger than any socket buffer holds the writer, so a few acks behind it
// show the same as a flood of them would.
TEST_F(DriverTest, AcksQueuedWhenTheBrokerClosesAndHangsUpAllReturn) {
    constexpr int kTasks = 100;
    asio::socket_base::receive_buffer_size smallWindow(4096);
    acceptor_.set_option(smallWindow);
    auto remaining = std::make_shared<int>(kTasks);
    bool allQueued = false;
    std::optional<base::Status> declared;
    play(
        [&](ScriptedBroker& broker) -> asio::awaitable<void> {
            // No frame-max, so the declare goes out whole; nothing of it is read.
            EXPECT_TRUE(co_await broker.OpenWithChannel(0, 0));
            co_await waitUntil([&] { return allQueued; });
            const std::string close = wire(0, ConnectionClose{.ReplyCode = 320, .ReplyText = "shutdown"});
            co_await broker.Say(close);
            // The client has taken the close once the declare fails with it.
            co_await waitUntil([&] { return declared.has_value(); });
            broker.Hangup();
        },
        [&]() -> asio::awaitable<void> {
            auto opened = co_await openChannel(url("heartbeat=0"));
            if (!opened) co_return;
            auto& [conn, channel] = *opened;
            const auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, declareHuge(channel, declared), asio::detached);
            for (int i = 1; i <= kTasks; ++i)
                asio::co_spawn(executor, settleOnce(channel, static_cast<std::uint64_t>(i), remaining), asio::detached);
            // Tasks start in the order spawned: once this one runs, every ack is queued.
            asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
                allQueued = true;
                co_return;
            }, asio::detached);
            co_await waitUntil([&] { return *remaining == 0 && declared.has_value(); });
            EXPECT_TRUE(conn->IsClosed());
        });
    EXPECT_EQ(*remaining, 0);
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(declared->error().Message(), R"(Exception (320) Reason: "shutdown")");
    EXPECT_EQ(declared->error().ReplyCode(), 320);
}

enum class Ending { Cancelled, ChannelClosed, ConnectionClosed, Hangup };

struct EndingCase {
    const char* name;
    Ending ending;
    const char* reason;  // the stream's EndReason()
    friend void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }
};

class StreamEndingTest : public DriverTest, public testing::WithParamInterface<EndingCase> {};

// A user watching the consumer learns once, and why, however it ended.
TEST_P(StreamEndingTest, TheStreamSaysWhyItEndedAndItsWatcherIsCalledOnce) {
    bool clientDone = false;
    play(
        [&](ScriptedBroker& broker) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await broker.OpenWithChannel());
            const std::string tag = co_await broker.ConsumerTag();
            if (tag.empty()) co_return;
            const std::string consumeOk = wire(1, BasicConsumeOk{.ConsumerTag = tag});
            co_await broker.Say(consumeOk);
            std::string ending;
            switch (GetParam().ending) {
            case Ending::Cancelled: ending = wire(1, BasicCancel{.ConsumerTag = tag, .NoWait = true}); break;
            case Ending::ChannelClosed:
                ending = wire(1, ChannelClose{.ReplyCode = 404, .ReplyText = "NOT_FOUND - no queue 'q'"});
                break;
            case Ending::ConnectionClosed:
                ending = wire(0, ConnectionClose{.ReplyCode = 320, .ReplyText = "CONNECTION_FORCED - shutdown"});
                break;
            case Ending::Hangup: break;
            }
            if (ending.empty()) {
                broker.Hangup();
                co_return;
            }
            co_await broker.Say(ending);
            co_await waitUntil([&] { return clientDone; });
            broker.Hangup();
        },
        [&]() -> asio::awaitable<void> {
            auto opened = co_await openChannel(url("heartbeat=0"));
            if (!opened) co_return;
            auto stream = co_await opened->channel->Consume("q", "");
            EXPECT_TRUE(stream);
            if (!stream) co_return;
            int finished = 0;
            (*stream)->OnFinish([&] { ++finished; });
            EXPECT_EQ(co_await (*stream)->Next(), std::nullopt);
            EXPECT_EQ((*stream)->EndReason(), GetParam().reason);
            EXPECT_EQ(finished, 1);
            clientDone = true;
        });
}

INSTANTIATE_TEST_SUITE_P(
    Endings, StreamEndingTest,
    testing::Values(EndingCase{"cancelled", Ending::Cancelled, "the broker cancelled the consumer"},
                    EndingCase{"channel_closed", Ending::ChannelClosed,
                               R"(Exception (404) Reason: "NOT_FOUND - no queue 'q'")"},
                    EndingCase{"connection_closed", Ending::ConnectionClosed,
                               R"(Exception (320) Reason: "CONNECTION_FORCED - shutdown")"},
                    EndingCase{"hangup", Ending::Hangup, R"(Exception (501) Reason: "EOF")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, BlockedAndUnblockedReachTheHandlerInOrder) {
    std::vector<std::pair<bool, std::string>> seen;
    bool watching = false;
    play(
        [&](ScriptedBroker& broker) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await broker.Open(0));
            co_await waitUntil([&] { return watching; });
            const std::string both = wire(0, ConnectionBlocked{.Reason = "low on memory"}) + wire(0, ConnectionUnblocked{});
            co_await broker.Say(both);
            co_await waitUntil([&] { return seen.size() == 2; });
            broker.Hangup();
        },
        [&]() -> asio::awaitable<void> {
            auto conn = co_await Connection::Open(url("heartbeat=0"));
            EXPECT_TRUE(conn) << conn.error().Message();
            if (!conn) co_return;
            (*conn)->OnBlockedChange([&](bool blocked, const std::string& reason) {
                EXPECT_EQ((*conn)->IsBlocked(), blocked);
                seen.emplace_back(blocked, reason);
            });
            watching = true;
            co_await waitUntil([&] { return seen.size() == 2; });
        });
    EXPECT_EQ(seen, (std::vector<std::pair<bool, std::string>>{{true, "low on memory"}, {false, ""}}));
}

// Intervals at the largest the address allows still make working timers.
TEST_F(DriverTest, TheLargestIntervalsOpenAConnection) {
    play(
        [&](ScriptedBroker& broker) -> asio::awaitable<void> { EXPECT_TRUE(co_await broker.Open(0)); },
        [&]() -> asio::awaitable<void> {
            auto conn = co_await Connection::Open(url("connection_timeout=9223372036854775807&heartbeat=9223372036854775807"));
            EXPECT_TRUE(conn) << conn.error().Message();
            if (conn) {
                EXPECT_EQ((*conn)->Tuned().Heartbeat, 65535);
            }
        });
}

// A broker that sets no frame-max may send a body in one frame of any size: an oversized
// body is read in parts and dropped, and what follows it is still understood; any other
// frame is bounded, and one past the bound closes the connection with 501.
TEST_F(DriverTest, WithoutFrameMaxOversizedBodiesAreDroppedAndOtherFramesBounded) {
    constexpr std::uint64_t kLimit = 200000;
    play(
        [&](ScriptedBroker& broker) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await broker.OpenWithChannel(0, 0));
            const std::string tag = co_await broker.ConsumerTag();
            if (tag.empty()) co_return;
            const std::string big(3 * 1024 * 1024, 'b');
            auto bigHeader = EncodeContentHeader(ContentHeader{60, big.size(), {}});
            auto smallHeader = EncodeContentHeader(ContentHeader{60, 5, {}});
            std::string burst = wire(1, BasicConsumeOk{.ConsumerTag = tag});
            burst += wire(1, BasicDeliver{.ConsumerTag = tag, .DeliveryTag = 1});
            burst += EncodeFrame(FrameType::Header, 1, *bigHeader) + EncodeFrame(FrameType::Body, 1, big);
            burst += wire(1, BasicDeliver{.ConsumerTag = tag, .DeliveryTag = 2});
            burst += EncodeFrame(FrameType::Header, 1, *smallHeader) + EncodeFrame(FrameType::Body, 1, "small");
            co_await broker.Say(burst);
            // A method frame announcing more than the bound: its header alone is refused.
            if (co_await broker.expect<BasicQos>()) {
                const std::string tooLarge = Hex("01 0001 00040000");
                co_await broker.Say(tooLarge);
            }
            while (co_await broker.Next()) {
            }
        },
        [&]() -> asio::awaitable<void> {
            auto conn = co_await Connection::Open(url("heartbeat=0"), "en_US", ConnectionLimits{.MaxBodySize = kLimit});
            EXPECT_TRUE(conn) << conn.error().Message();
            if (!conn) co_return;
            auto channel = co_await (*conn)->OpenChannel();
            EXPECT_TRUE(channel);
            if (!channel) co_return;
            auto stream = co_await (*channel)->Consume("q", "");
            EXPECT_TRUE(stream);
            if (!stream) co_return;
            auto first = co_await (*stream)->Next();
            EXPECT_TRUE(first);
            if (first) {
                EXPECT_EQ(first->DeliveryTag, 1u);
                EXPECT_EQ(first->Body, "");
                EXPECT_EQ(first->Oversized, (OversizedBody{.Size = 3 * 1024 * 1024, .Limit = kLimit}));
            }
            auto second = co_await (*stream)->Next();
            EXPECT_TRUE(second);
            if (second) {
                EXPECT_EQ(second->Body, "small");
                EXPECT_EQ(second->Oversized, std::nullopt);
            }
            auto qos = co_await (*channel)->Qos(1, 0, false);
            EXPECT_FALSE(qos);
            if (!qos) {
                EXPECT_EQ(qos.error().Message(),
                          R"(Exception (501) Reason: "frame of 262152 bytes exceeds the limit of 200008 bytes")");
            }
            EXPECT_EQ(co_await (*stream)->Next(), std::nullopt);
            EXPECT_TRUE((*conn)->IsClosed());
        });
}

// A failure inside one of the client's own tasks gives the connection up with the reason:
// the call waiting on it fails, the delivery stream ends and closing still returns.
class TaskFailureTest : public DriverTest, public testing::WithParamInterface<const char*> {
protected:
    void TearDown() override { detail::TaskProbe = nullptr; }
};

TEST_P(TaskFailureTest, EndsTheConnectionWithTheReason) {
    const std::string task = GetParam();
    bool armed = false;
    detail::TaskProbe = [&](std::string_view running) {
        if (armed && running == task) throw std::runtime_error("injected failure");
    };
    play(
        [&](ScriptedBroker& broker) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await broker.OpenWithChannel(task == "heartbeat" ? 1 : 0));
            auto consume = co_await broker.Next();
            EXPECT_TRUE(consume && std::holds_alternative<BasicConsume>(consume->Message));
            if (!consume) co_return;
            const std::string consumeOk = wire(1, BasicConsumeOk{.ConsumerTag = std::get<BasicConsume>(consume->Message).ConsumerTag});
            co_await broker.Say(consumeOk);
            // The reader fails on the answer; for the others the call stays unanswered.
            // (The writer fails before the qos goes out: the client just hangs up.)
            auto qos = co_await broker.Next();
            if (!qos) co_return;
            EXPECT_TRUE(std::holds_alternative<BasicQos>(qos->Message));
            if (task == "reader") {
                const std::string qosOk = wire(1, BasicQosOk{});
                co_await broker.Say(qosOk);
            }
            while (co_await broker.Next()) {
            }
        },
        [&]() -> asio::awaitable<void> {
            auto opened = co_await openChannel(url("heartbeat=0"));
            if (!opened) co_return;
            auto& [conn, channel] = *opened;
            auto stream = co_await channel->Consume("q", "");
            EXPECT_TRUE(stream);
            if (!stream) co_return;
            armed = true;
            // The writer fails on the qos itself; the heartbeat keeper within half a second.
            auto qos = co_await channel->Qos(1, 0, false);
            EXPECT_FALSE(qos);
            if (!qos) {
                EXPECT_EQ(qos.error().Message(),
                          "Exception (541) Reason: \"the connection's " + task + " failed: injected failure\"");
            }
            EXPECT_EQ(co_await (*stream)->Next(), std::nullopt);
            EXPECT_TRUE(conn->IsClosed());
            EXPECT_FALSE(co_await channel->Close());
            EXPECT_FALSE(co_await conn->Close());
        });
}

INSTANTIATE_TEST_SUITE_P(Tasks, TaskFailureTest, testing::Values("reader", "writer", "heartbeat"));

}  // namespace
}  // namespace amqp
