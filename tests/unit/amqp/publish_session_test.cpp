// Publishing on an open connection, scripted: the frames a message goes out in, the
// broker's confirmations and returns, and basic.get with its message.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "amqp/session.hpp"
#include "wire_helpers.hpp"

namespace amqp {
namespace {

using namespace method;
using test::MethodFrame;
using test::MethodsIn;
using test::Sent;

class PublishSessionTest : public testing::Test {
protected:
    std::vector<Event> events() {
        std::vector<Event> all;
        while (auto next = session_.NextEvent()) all.push_back(std::move(*next));
        return all;
    }

    void broker(const Method& method) { session_.OnFrame(MethodFrame(1, method)); }

    void content(std::string body, Properties properties = {}) {
        auto payload = EncodeContentHeader(ContentHeader{60, body.size(), std::move(properties)});
        ASSERT_TRUE(payload);
        session_.OnFrame(Frame{FrameType::Header, 1, *payload});
        if (!body.empty()) session_.OnFrame(Frame{FrameType::Body, 1, std::move(body)});
    }

    void openChannelOne(bool confirming) {
        ASSERT_TRUE(session_.OpenChannel());
        broker(ChannelOpenOk{});
        if (confirming) {
            ASSERT_TRUE(session_.Call(1, ConfirmSelect{}));
            broker(ConfirmSelectOk{});
        }
        (void)session_.TakeOutput();
        (void)events();
    }

    std::uint64_t publish(std::string_view body = "{}", bool mandatory = true) {
        auto seq = session_.Publish(1, BasicPublish{.Exchange = "", .RoutingKey = "q.retry.1s", .Mandatory = mandatory},
                                    Properties{.DeliveryMode = 2}, body);
        EXPECT_TRUE(seq) << seq.error().Text();
        return seq ? *seq : 0;
    }

    // The outcome of each publish the events settle, by sequence number.
    std::vector<std::pair<std::uint64_t, Expected<void>>> confirmed() {
        std::vector<std::pair<std::uint64_t, Expected<void>>> all;
        for (Event& e : events()) {
            if (auto* c = std::get_if<event::Confirmed>(&e)) all.emplace_back(c->Seq, c->Outcome);
        }
        return all;
    }

    Session session_{Tuning{2047, 4096, 60}};
};

TEST_F(PublishSessionTest, AMessageGoesOutAsMethodHeaderAndBodyFramesWithinFrameMax) {
    openChannelOne(false);
    struct Case {
        std::size_t bodySize;
        std::vector<std::size_t> bodyFrames;  // payload sizes; frame-max 4096 leaves 4088
    };
    for (const Case& c : {Case{0, {}}, Case{10, {10}}, Case{4088, {4088}}, Case{10000, {4088, 4088, 1824}}}) {
        SCOPED_TRACE(c.bodySize);
        const std::string body(c.bodySize, 'b');
        EXPECT_EQ(publish(body), 0u) << "no sequence numbers outside confirm mode";
        FrameReader reader(4096);
        std::string_view bytes;
        const std::string output = session_.TakeOutput();
        bytes = output;
        std::vector<Frame> frames;
        while (!bytes.empty()) {
            auto used = reader.Consume(bytes);
            ASSERT_TRUE(used) << used.error().Text();
            bytes.remove_prefix(*used);
            if (reader.HasFrame()) frames.push_back(reader.TakeFrame());
        }
        ASSERT_EQ(frames.size(), 2 + c.bodyFrames.size());
        EXPECT_EQ(frames[0].Type, FrameType::Method);
        EXPECT_EQ(DecodeMethod(frames[0].Payload),
                  Expected<Method>(BasicPublish{.Exchange = "", .RoutingKey = "q.retry.1s", .Mandatory = true}));
        EXPECT_EQ(frames[1].Type, FrameType::Header);
        EXPECT_EQ(DecodeContentHeader(frames[1].Payload),
                  Expected<ContentHeader>(ContentHeader{60, c.bodySize, Properties{.DeliveryMode = 2}}));
        std::string received;
        for (std::size_t i = 0; i < c.bodyFrames.size(); ++i) {
            EXPECT_EQ(frames[2 + i].Type, FrameType::Body);
            EXPECT_EQ(frames[2 + i].Channel, 1);
            EXPECT_EQ(frames[2 + i].Payload.size(), c.bodyFrames[i]);
            received += frames[2 + i].Payload;
        }
        EXPECT_EQ(received, body);
    }
}

TEST_F(PublishSessionTest, ARefusedPublishLeavesNothingHalfWritten) {
    openChannelOne(true);
    const Properties tooLong{.Headers = Table{{"x-last-error", {std::string(5000, 'e')}}}};
    auto refused = session_.Publish(1, BasicPublish{.RoutingKey = "q"}, tooLong, "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(session_.TakeOutput(), "");
    EXPECT_EQ(publish(), 1u) << "a refused publish takes no sequence number";
    EXPECT_EQ(session_.Publish(2, BasicPublish{.RoutingKey = "q"}, {}, "{}").error(), NotOpen());
}

// Sequence numbers count from confirm.select; single and multiple acks settle each publish
// once; a nack is a failure.
TEST_F(PublishSessionTest, ConfirmationsSettleEachPublishOnce) {
    openChannelOne(true);
    for (std::uint64_t expected = 1; expected <= 5; ++expected) EXPECT_EQ(publish(), expected);
    EXPECT_EQ(MethodsIn(session_.TakeOutput()).size(), 5u);
    broker(BasicAck{.DeliveryTag = 2, .Multiple = false});
    broker(BasicAck{.DeliveryTag = 3, .Multiple = true});
    broker(BasicNack{.DeliveryTag = 5, .Multiple = false});
    broker(BasicAck{.DeliveryTag = 5, .Multiple = true});  // 5 is settled already; 4 is left
    const auto settled = confirmed();
    ASSERT_EQ(settled.size(), 5u);
    EXPECT_EQ(settled[0], (std::pair{std::uint64_t{2}, Expected<void>{}}));
    EXPECT_EQ(settled[1], (std::pair{std::uint64_t{1}, Expected<void>{}}));
    EXPECT_EQ(settled[2], (std::pair{std::uint64_t{3}, Expected<void>{}}));
    EXPECT_EQ(settled[3].first, 5u);
    ASSERT_FALSE(settled[3].second);
    EXPECT_EQ(settled[3].second.error().Reason, "the broker did not take the message (basic.nack)");
    EXPECT_EQ(settled[4], (std::pair{std::uint64_t{4}, Expected<void>{}}));
    EXPECT_TRUE(session_.IsOpen());
}

// The return does not name the publish it belongs to, so every publish out at that moment
// fails, even though the broker then acks it; later ones are not touched.
TEST_F(PublishSessionTest, AReturnedMessageFailsThePublishesOutAtThatMoment) {
    openChannelOne(true);
    publish();
    publish();
    broker(BasicReturn{.ReplyCode = 312, .ReplyText = "NO_ROUTE", .Exchange = "", .RoutingKey = "q.retry.1s"});
    content("{}", Properties{.DeliveryMode = 2});
    publish();
    broker(BasicAck{.DeliveryTag = 3, .Multiple = true});
    const auto settled = confirmed();
    ASSERT_EQ(settled.size(), 3u);
    for (std::size_t i : {0u, 1u}) {
        ASSERT_FALSE(settled[i].second);
        EXPECT_EQ(settled[i].second.error(), (Error{312, "message returned: NO_ROUTE"}));
    }
    EXPECT_EQ(settled[2], (std::pair{std::uint64_t{3}, Expected<void>{}}));
}

// Nothing unconfirmed may count as taken once its channel or connection is gone.
TEST_F(PublishSessionTest, UnconfirmedPublishesFailWhenTheChannelOrConnectionGoes) {
    struct Case {
        const char* name;
        std::function<void()> end;
        Error expected;
    };
    const Case cases[] = {
        {"broker closes the channel",
         [this] { broker(ChannelClose{.ReplyCode = 404, .ReplyText = "NOT_FOUND - no queue"}); },
         Error{404, "NOT_FOUND - no queue"}},
        {"broker closes the connection",
         [this] {
             session_.OnFrame(MethodFrame(0, ConnectionClose{.ReplyCode = 320, .ReplyText = "CONNECTION_FORCED"}));
         },
         Error{320, "CONNECTION_FORCED"}},
        {"connection lost", [this] { session_.OnConnectionLost(Error{kFrameError, "EOF"}); },
         Error{kFrameError, "EOF"}},
        {"we close the connection",
         [this] { ASSERT_TRUE(session_.Call(0, ConnectionClose{.ReplyCode = 200})); },
         NotOpen()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_ = Session(Tuning{2047, 4096, 60});
        openChannelOne(true);
        publish();
        publish();
        broker(BasicAck{.DeliveryTag = 1});
        (void)events();
        c.end();
        const auto settled = confirmed();
        ASSERT_EQ(settled.size(), 1u);
        EXPECT_EQ(settled[0].first, 2u);
        ASSERT_FALSE(settled[0].second);
        EXPECT_EQ(settled[0].second.error(), c.expected);
    }
}

TEST_F(PublishSessionTest, AConfirmOnAChannelNotInConfirmModeClosesTheConnection) {
    openChannelOne(false);
    broker(BasicAck{.DeliveryTag = 1});
    EXPECT_EQ(MethodsIn(session_.TakeOutput()),
              (std::vector<Sent>{{0, ConnectionClose{.ReplyCode = 503, .ReplyText = "unexpected command received"}}}));
    EXPECT_FALSE(session_.IsOpen());
}

// basic.get is answered by get-ok with the message attached once it is whole, or by
// get-empty; a body over the limit fails the call and the conversation goes on.
TEST_F(PublishSessionTest, GetAnswersWithTheWholeMessageOrEmpty) {
    session_ = Session(Tuning{2047, 4096, 60}, 10);
    openChannelOne(false);
    const auto get = [&] {
        auto id = session_.Call(1, BasicGet{.Queue = "q.failed"});
        EXPECT_TRUE(id);
        return id ? *id : 0;
    };
    const CallId first = get();
    const CallId second = get();
    const CallId third = get();
    EXPECT_EQ(MethodsIn(session_.TakeOutput()).size(), 3u);

    broker(BasicGetOk{.DeliveryTag = 1, .RoutingKey = "q.failed", .MessageCount = 2});
    auto header = EncodeContentHeader(ContentHeader{60, 8, Properties{.DeliveryMode = 2}});
    ASSERT_TRUE(header);
    session_.OnFrame(Frame{FrameType::Header, 1, *header});
    session_.OnFrame(Frame{FrameType::Body, 1, "{\"to\""});
    EXPECT_TRUE(events().empty()) << "answered before its body is whole";
    session_.OnFrame(Frame{FrameType::Body, 1, ":1}"});
    broker(BasicGetOk{.DeliveryTag = 2, .RoutingKey = "q.failed", .MessageCount = 1});
    content(std::string(11, 'x'));
    broker(BasicGetEmpty{});

    const auto answers = events();
    ASSERT_EQ(answers.size(), 3u);
    const auto& one = std::get<event::CallDone>(answers[0]);
    EXPECT_EQ(one.Id, first);
    EXPECT_EQ(one.Reply, Expected<Method>(BasicGetOk{.DeliveryTag = 1, .RoutingKey = "q.failed", .MessageCount = 2,
                                                     .Properties = {.DeliveryMode = 2}, .Body = "{\"to\":1}"}));
    const auto& two = std::get<event::CallDone>(answers[1]);
    EXPECT_EQ(two.Id, second);
    ASSERT_FALSE(two.Reply);
    EXPECT_EQ(two.Reply.error(), (Error{311, "message body of 11 bytes exceeds the limit of 10 bytes"}));
    const auto& three = std::get<event::CallDone>(answers[2]);
    EXPECT_EQ(three.Id, third);
    EXPECT_EQ(three.Reply, Expected<Method>(BasicGetEmpty{}));
    EXPECT_TRUE(session_.IsOpen());

    broker(BasicGetEmpty{});
    EXPECT_FALSE(session_.IsOpen()) << "an answer to no get is a broken conversation";
}

}  // namespace
}  // namespace amqp
