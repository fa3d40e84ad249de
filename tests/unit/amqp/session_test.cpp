// The open connection's protocol, scripted: calls and their answers, deliveries assembled
// from frames, and closing from either side.
#include "amqp/session.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire_helpers.hpp"

namespace amqp {
namespace {

using namespace method;
using test::MethodFrame;
using test::MethodsIn;
using test::Sent;

class SessionTest : public testing::Test {
protected:
    // What we wrote since the last look.
    std::vector<Sent> sent() { return MethodsIn(session_.TakeOutput()); }

    std::vector<Event> events() {
        std::vector<Event> all;
        while (auto next = session_.NextEvent()) all.push_back(std::move(*next));
        return all;
    }

    void broker(std::uint16_t channel, const Method& method) { session_.OnFrame(MethodFrame(channel, method)); }

    void header(std::uint16_t channel, std::uint64_t bodySize, Properties properties = {}) {
        auto payload = EncodeContentHeader(ContentHeader{60, bodySize, std::move(properties)});
        ASSERT_TRUE(payload);
        session_.OnFrame(Frame{FrameType::Header, channel, *payload});
    }

    void body(std::uint16_t channel, std::string bytes) {
        session_.OnFrame(Frame{FrameType::Body, channel, std::move(bytes)});
    }

    // Channel 1, open.
    void openChannelOne() {
        auto opened = session_.OpenChannel();
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->first, 1);
        broker(1, ChannelOpenOk{});
        (void)sent();
        (void)events();
    }

    CallId call(std::uint16_t channel, const Method& request) {
        auto id = session_.Call(channel, request);
        EXPECT_TRUE(id) << id.error().Text();
        return id ? *id : 0;
    }

    static const event::CallDone& done(const Event& e) { return std::get<event::CallDone>(e); }

    Session session_{Tuning{2047, 131072, 60}};
};

TEST_F(SessionTest, ChannelsTakeTheLowestFreeNumber) {
    auto first = session_.OpenChannel();
    auto second = session_.OpenChannel();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->first, 1);
    EXPECT_EQ(second->first, 2);
    EXPECT_EQ(sent(), (std::vector<Sent>{{1, ChannelOpen{}}, {2, ChannelOpen{}}}));
    EXPECT_FALSE(session_.ChannelIsOpen(1));
    broker(1, ChannelOpenOk{});
    broker(2, ChannelOpenOk{});
    EXPECT_TRUE(session_.ChannelIsOpen(1));
    const auto opened = events();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(done(opened[0]).Id, first->second);
    EXPECT_EQ(done(opened[1]).Id, second->second);

    call(1, ChannelClose{.ReplyCode = 200});
    broker(1, ChannelCloseOk{});
    (void)events();
    auto reused = session_.OpenChannel();
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->first, 1);
}

// Methods that name no reply the session waits for are refused as calls, and nothing is sent.
struct RefusedCallCase {
    const char* name;
    std::uint16_t channel;
    Method request;
    friend void PrintTo(const RefusedCallCase& c, std::ostream* os) { *os << c.name; }
};

class SessionRefusedCallTest : public SessionTest, public testing::WithParamInterface<RefusedCallCase> {};

TEST_P(SessionRefusedCallTest, IsRefusedAndNothingIsSent) {
    openChannelOne();
    auto refused = session_.Call(GetParam().channel, GetParam().request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), R"(Exception (503) Reason: "the broker sends no reply to this method")");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(session_.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Requests, SessionRefusedCallTest,
                         testing::Values(RefusedCallCase{"Ack", 1, BasicAck{.DeliveryTag = 1}},
                                         RefusedCallCase{"Publish", 1, BasicPublish{.RoutingKey = "q"}},
                                         RefusedCallCase{"OpenOfTheOpening", 0, ConnectionOpen{.VirtualHost = "/"}},
                                         RefusedCallCase{"AReplyItself", 1, QueueDeclareOk{.Queue = "q"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, CallsOnAChannelAreAnsweredInTheOrderSent) {
    openChannelOne();
    const CallId declare = call(1, QueueDeclare{.Queue = "q", .Durable = true});
    const CallId qos = call(1, BasicQos{.PrefetchCount = 5});
    EXPECT_EQ(sent(), (std::vector<Sent>{{1, QueueDeclare{.Queue = "q", .Durable = true}}, {1, BasicQos{.PrefetchCount = 5}}}));
    broker(1, QueueDeclareOk{.Queue = "q"});
    broker(1, BasicQosOk{});
    const auto answered = events();
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(done(answered[0]).Id, declare);
    EXPECT_EQ(done(answered[0]).Reply, Expected<Method>(QueueDeclareOk{.Queue = "q"}));
    EXPECT_EQ(done(answered[1]).Id, qos);
    EXPECT_EQ(done(answered[1]).Reply, Expected<Method>(BasicQosOk{}));
}

TEST_F(SessionTest, AnAnswerToNothingWeAskedClosesTheConnectionWith503) {
    openChannelOne();
    const CallId declare = call(1, QueueDeclare{.Queue = "q"});
    (void)sent();
    broker(1, BasicQosOk{});
    EXPECT_EQ(sent(), (std::vector<Sent>{{0, ConnectionClose{.ReplyCode = 503, .ReplyText = "unexpected command received"}}}));
    const auto after = events();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(done(after[0]).Id, declare);
    EXPECT_EQ(done(after[0]).Reply.error(), UnexpectedCommand());
    EXPECT_EQ(std::get<event::ConnectionClosed>(after[1]).Reason, UnexpectedCommand());
    EXPECT_FALSE(session_.IsOpen());
    EXPECT_EQ(session_.Send(1, BasicAck{.DeliveryTag = 1}).error(), NotOpen());
}

TEST_F(SessionTest, AcksAndNacksGoOutAsOneMethodEach) {
    openChannelOne();
    ASSERT_TRUE(session_.Send(1, BasicAck{.DeliveryTag = 7, .Multiple = false}));
    ASSERT_TRUE(session_.Send(1, BasicNack{.DeliveryTag = 8, .Multiple = false, .Requeue = true}));
    EXPECT_EQ(sent(), (std::vector<Sent>{{1, BasicAck{.DeliveryTag = 7}}, {1, BasicNack{.DeliveryTag = 8, .Requeue = true}}}));
    EXPECT_EQ(session_.Send(2, BasicAck{.DeliveryTag = 1}).error(), NotOpen());
}

TEST_F(SessionTest, ADeliveryIsWholeOnlyWhenItsBodyIsIn) {
    openChannelOne();
    broker(1, BasicDeliver{.ConsumerTag = "t", .DeliveryTag = 9, .Redelivered = true, .Exchange = "", .RoutingKey = "q"});
    header(1, 11, Properties{.ContentType = "application/json"});
    body(1, "hello ");
    EXPECT_TRUE(events().empty());
    body(1, "world");
    const auto delivered = events();
    ASSERT_EQ(delivered.size(), 1u);
    const auto& d = std::get<event::Delivered>(delivered[0]);
    EXPECT_EQ(d.Channel, 1);
    EXPECT_EQ(d.Message, (Delivery{.ConsumerTag = "t", .DeliveryTag = 9, .Redelivered = true, .Exchange = "",
                                   .RoutingKey = "q", .Properties = {.ContentType = "application/json"},
                                   .Body = "hello world"}));
    // An empty body is whole with its header.
    broker(1, BasicDeliver{.ConsumerTag = "t", .DeliveryTag = 10});
    header(1, 0);
    const auto empty = events();
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(std::get<event::Delivered>(empty[0]).Message.Body, "");
}

// A body over the limit is counted and dropped as it comes, never kept; the delivery still
// completes, in its place, marked, and the conversation goes on.
TEST_F(SessionTest, ABodyOverTheLimitIsDroppedAndItsDeliveryMarked) {
    session_ = Session(Tuning{2047, 131072, 60}, 10);
    openChannelOne();
    struct Case {
        std::vector<std::string> parts;
        std::optional<OversizedBody> oversized;
        std::string body;
    };
    const Case cases[] = {
        {{"0123456789"}, std::nullopt, "0123456789"},
        {{"01234", "56789"}, std::nullopt, "0123456789"},
        {{"0123456789", "X"}, OversizedBody{.Size = 11, .Limit = 10}, ""},
        {{std::string(5000, 'a'), std::string(5000, 'b')}, OversizedBody{.Size = 10000, .Limit = 10}, ""},
    };
    std::uint64_t tag = 0;
    for (const Case& c : cases) {
        std::uint64_t size = 0;
        for (const std::string& part : c.parts) size += part.size();
        SCOPED_TRACE(size);
        broker(1, BasicDeliver{.ConsumerTag = "t", .DeliveryTag = ++tag});
        header(1, size);
        for (const std::string& part : c.parts) {
            EXPECT_TRUE(events().empty());
            body(1, part);
        }
        const auto delivered = events();
        ASSERT_EQ(delivered.size(), 1u);
        const Delivery& d = std::get<event::Delivered>(delivered[0]).Message;
        EXPECT_EQ(d.DeliveryTag, tag);
        EXPECT_EQ(d.Oversized, c.oversized);
        EXPECT_EQ(d.Body, c.body);
    }
    // Dropped bytes still count against the header's size.
    broker(1, BasicDeliver{.ConsumerTag = "t", .DeliveryTag = ++tag});
    header(1, 20);
    body(1, std::string(15, 'a'));
    body(1, std::string(6, 'a'));
    const auto after = events();
    ASSERT_FALSE(after.empty());
    ASSERT_TRUE(std::holds_alternative<event::ConnectionClosed>(after.back()));
    EXPECT_EQ(std::get<event::ConnectionClosed>(after.back()).Reason,
              (Error{kFrameError, "content body longer than its header said"}));
}

TEST(OversizedBodyTest, SaysBothSizes) {
    EXPECT_EQ((OversizedBody{.Size = 67108864, .Limit = 1048576}).Text(),
              "message body of 67108864 bytes exceeds the limit of 1048576 bytes");
}

// Frames out of their order are a broken conversation: the connection is closed with 501.
TEST_F(SessionTest, ContentFramesOutOfPlaceCloseTheConnection) {
    const std::vector<std::pair<const char*, std::function<void()>>> faults = {
        {"header without deliver", [&] { header(1, 1); }},
        {"body without header",
         [&] {
             broker(1, BasicDeliver{.DeliveryTag = 1});
             body(1, "x");
         }},
        {"body longer than announced",
         [&] {
             broker(1, BasicDeliver{.DeliveryTag = 1});
             header(1, 2);
             body(1, "xyz");
         }},
        {"method in the middle of a message",
         [&] {
             broker(1, BasicDeliver{.DeliveryTag = 1});
             broker(1, BasicQosOk{});
         }},
        {"content on channel 0", [&] { session_.OnFrame(Frame{FrameType::Body, 0, "x"}); }},
    };
    for (const auto& [name, fault] : faults) {
        session_ = Session(Tuning{2047, 131072, 60});
        openChannelOne();
        fault();
        const auto after = events();
        ASSERT_FALSE(after.empty()) << name;
        const auto* closed = std::get_if<event::ConnectionClosed>(&after.back());
        ASSERT_NE(closed, nullptr) << name;
        EXPECT_EQ(closed->Reason.Code, kFrameError) << name;
        const auto out = sent();
        ASSERT_EQ(out.size(), 1u) << name;
        EXPECT_EQ(std::get<ConnectionClose>(out[0].Message).ReplyCode, kFrameError) << name;
    }
}

TEST_F(SessionTest, TheBrokerClosingAChannelFailsItsCallsWithTheBrokersWords) {
    openChannelOne();
    const CallId declare = call(1, QueueDeclare{.Queue = "q", .Durable = true});
    (void)sent();
    const std::string text = "PRECONDITION_FAILED - inequivalent arg 'durable' for queue 'q'";
    broker(1, ChannelClose{.ReplyCode = 406, .ReplyText = text, .FailingClassId = 50, .FailingMethodId = 10});
    EXPECT_EQ(sent(), (std::vector<Sent>{{1, ChannelCloseOk{}}}));
    const auto after = events();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(done(after[0]).Id, declare);
    EXPECT_EQ(done(after[0]).Reply.error(), (Error{406, text}));
    EXPECT_EQ(std::get<event::ChannelClosed>(after[1]).ByBroker, (Error{406, text}));
    EXPECT_FALSE(session_.ChannelIsOpen(1));
    EXPECT_TRUE(session_.IsOpen());
    EXPECT_EQ(session_.Call(1, BasicQos{}).error(), NotOpen());
}

TEST_F(SessionTest, TheBrokerClosingTheConnectionIsAnsweredAndEndsEverything) {
    openChannelOne();
    const CallId qos = call(1, BasicQos{.PrefetchCount = 1});
    (void)sent();
    broker(0, ConnectionClose{.ReplyCode = 320, .ReplyText = "CONNECTION_FORCED - bye"});
    EXPECT_EQ(sent(), (std::vector<Sent>{{0, ConnectionCloseOk{}}}));
    const auto after = events();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(done(after[0]).Id, qos);
    EXPECT_EQ(done(after[0]).Reply.error(), (Error{320, "CONNECTION_FORCED - bye"}));
    EXPECT_EQ(std::get<event::ConnectionClosed>(after[1]).Reason, (Error{320, "CONNECTION_FORCED - bye"}));
    EXPECT_FALSE(session_.IsOpen());
}

TEST_F(SessionTest, AfterOurChannelCloseLateDeliveriesAreDropped) {
    openChannelOne();
    const CallId close = call(1, ChannelClose{.ReplyCode = 200});
    EXPECT_EQ(sent(), (std::vector<Sent>{{1, ChannelClose{.ReplyCode = 200}}}));
    EXPECT_FALSE(session_.ChannelIsOpen(1));
    broker(1, BasicDeliver{.ConsumerTag = "t", .DeliveryTag = 3});
    header(1, 1);
    body(1, "x");
    broker(1, ChannelCloseOk{});
    const auto after = events();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(done(after[0]).Id, close);
    EXPECT_TRUE(done(after[0]).Reply);
    EXPECT_EQ(std::get<event::ChannelClosed>(after[1]).ByBroker, std::nullopt);
}

TEST_F(SessionTest, ClosesCrossingOnAChannelCompleteOurs) {
    openChannelOne();
    const CallId close = call(1, ChannelClose{.ReplyCode = 200});
    (void)sent();
    broker(1, ChannelClose{.ReplyCode = 404, .ReplyText = "NOT_FOUND"});
    EXPECT_EQ(sent(), (std::vector<Sent>{{1, ChannelCloseOk{}}}));
    const auto after = events();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(done(after[0]).Id, close);
    EXPECT_TRUE(done(after[0]).Reply);
}

TEST_F(SessionTest, OurConnectionCloseEndsChannelCallsAndWaitsForCloseOk) {
    openChannelOne();
    const CallId declare = call(1, QueueDeclare{.Queue = "q"});
    const CallId close = call(0, ConnectionClose{.ReplyCode = 200, .ReplyText = "kthxbai"});
    EXPECT_EQ(sent(), (std::vector<Sent>{{1, QueueDeclare{.Queue = "q"}},
                                         {0, ConnectionClose{.ReplyCode = 200, .ReplyText = "kthxbai"}}}));
    auto after = events();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(done(after[0]).Id, declare);
    EXPECT_EQ(done(after[0]).Reply.error(), NotOpen());
    // The broker's frames before its close-ok are ignored.
    broker(1, QueueDeclareOk{.Queue = "q"});
    broker(0, ConnectionBlocked{.Reason = "x"});
    EXPECT_TRUE(events().empty());
    broker(0, ConnectionCloseOk{});
    after = events();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(done(after[0]).Id, close);
    EXPECT_TRUE(done(after[0]).Reply);
    EXPECT_TRUE(std::holds_alternative<event::ConnectionClosed>(after[1]));
    EXPECT_EQ(session_.Call(0, ConnectionClose{.ReplyCode = 200}).error(), NotOpen());
}

TEST_F(SessionTest, ACancelFromTheBrokerIsAnsweredUnlessNoWait) {
    openChannelOne();
    broker(1, BasicCancel{.ConsumerTag = "t", .NoWait = false});
    EXPECT_EQ(sent(), (std::vector<Sent>{{1, BasicCancelOk{.ConsumerTag = "t"}}}));
    broker(1, BasicCancel{.ConsumerTag = "u", .NoWait = true});
    EXPECT_TRUE(sent().empty());
    const auto after = events();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(std::get<event::ConsumerCancelled>(after[0]).ConsumerTag, "t");
    EXPECT_EQ(std::get<event::ConsumerCancelled>(after[1]).ConsumerTag, "u");
}

TEST_F(SessionTest, BlockedAndUnblockedAreReported) {
    broker(0, ConnectionBlocked{.Reason = "low on memory"});
    broker(0, ConnectionUnblocked{});
    const auto after = events();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(std::get<event::Blocked>(after[0]).Reason, "low on memory");
    EXPECT_TRUE(std::holds_alternative<event::Unblocked>(after[1]));
    EXPECT_TRUE(session_.IsOpen());
}

TEST_F(SessionTest, ALostConnectionFailsEveryCallWithItsCause) {
    openChannelOne();
    const CallId declare = call(1, QueueDeclare{.Queue = "q"});
    session_.OnConnectionLost(Error{kFrameError, "EOF"});
    const auto after = events();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(done(after[0]).Id, declare);
    EXPECT_EQ(done(after[0]).Reply.error(), (Error{kFrameError, "EOF"}));
    EXPECT_EQ(session_.Send(1, BasicAck{.DeliveryTag = 1}).error(), NotOpen());
}

}  // namespace
}  // namespace amqp
