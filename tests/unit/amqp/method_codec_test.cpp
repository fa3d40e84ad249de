#include "amqp/method.hpp"

#include <gtest/gtest.h>

#include "wire_helpers.hpp"

namespace amqp {
namespace {

using namespace method;
using test::FramesWhenCutAt;
using test::Hex;

struct MethodCase {
    const char* name;
    Method method;
    const char* payloadHex;
    friend void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }
};

// Payloads written out by hand from the protocol's field layouts.
const MethodCase kMethods[] = {
    {"ConnectionStart",
     ConnectionStart{.VersionMajor = 0, .VersionMinor = 9,
                     .ServerProperties = {{"product", {std::string("RabbitMQ")}}},
                     .Mechanisms = "PLAIN AMQPLAIN", .Locales = "en_US"},
     "000A000A 00 09 00000015 07 70726f64756374 53 00000008 5261626269744d51"
     " 0000000E 504c41494e20414d51504c41494e 00000005 656e5f5553"},
    {"ConnectionStartOk",
     ConnectionStartOk{.ClientProperties = {}, .Mechanism = "PLAIN", .Response = std::string("\0guest\0guest", 12),
                       .Locale = "en_US"},
     "000A000B 00000000 05 504c41494e 0000000C 00 6775657374 00 6775657374 05 656e5f5553"},
    {"ConnectionTune", ConnectionTune{.ChannelMax = 2047, .FrameMax = 131072, .Heartbeat = 60},
     "000A001E 07FF 00020000 003C"},
    {"ConnectionTuneOk", ConnectionTuneOk{.ChannelMax = 2047, .FrameMax = 131072, .Heartbeat = 10},
     "000A001F 07FF 00020000 000A"},
    {"ConnectionOpen", ConnectionOpen{.VirtualHost = "/"}, "000A0028 01 2F 00 00"},
    {"ConnectionOpenOk", ConnectionOpenOk{}, "000A0029 00"},
    {"ConnectionClose",
     ConnectionClose{.ReplyCode = 200, .ReplyText = "kthxbai", .FailingClassId = 0, .FailingMethodId = 0},
     "000A0032 00C8 07 6b746878626169 0000 0000"},
    {"ConnectionCloseNamingTheFailedMethod",
     ConnectionClose{.ReplyCode = 504, .ReplyText = "", .FailingClassId = 60, .FailingMethodId = 80},
     "000A0032 01F8 00 003C 0050"},
    {"ConnectionCloseOk", ConnectionCloseOk{}, "000A0033"},
    {"ConnectionBlocked", ConnectionBlocked{.Reason = "low on memory"}, "000A003C 0D 6c6f77206f6e206d656d6f7279"},
    {"ConnectionUnblocked", ConnectionUnblocked{}, "000A003D"},
    {"ChannelOpen", ChannelOpen{}, "0014000A 00"},
    {"ChannelOpenOk", ChannelOpenOk{}, "0014000B 00000000"},
    {"ChannelClose", ChannelClose{.ReplyCode = 200, .ReplyText = "", .FailingClassId = 0, .FailingMethodId = 0},
     "00140028 00C8 00 0000 0000"},
    {"ChannelCloseOk", ChannelCloseOk{}, "00140029"},
    {"QueueDeclareDurable", QueueDeclare{.Queue = "email_queue", .Durable = true},
     "0032000A 0000 0B 656d61696c5f7175657565 02 00000000"},
    {"QueueDeclareOtherFlags",
     QueueDeclare{.Queue = "q", .Passive = true, .Exclusive = true, .AutoDelete = true, .NoWait = true,
                  .Arguments = {{"x", {std::int32_t{1}}}}},
     "0032000A 0000 01 71 1D 00000007 01 78 49 00000001"},
    {"QueueDeclareOk", QueueDeclareOk{.Queue = "q", .MessageCount = 3, .ConsumerCount = 1},
     "0032000B 01 71 00000003 00000001"},
    {"BasicQos", BasicQos{.PrefetchSize = 0, .PrefetchCount = 5, .Global = false}, "003C000A 00000000 0005 00"},
    {"BasicQosGlobal", BasicQos{.PrefetchSize = 7, .PrefetchCount = 65535, .Global = true},
     "003C000A 00000007 FFFF 01"},
    {"BasicQosOk", BasicQosOk{}, "003C000B"},
    {"BasicConsumeManualAck", BasicConsume{.Queue = "q", .ConsumerTag = "ctag-x-1"},
     "003C0014 0000 01 71 08 637461672d782d31 00 00000000"},
    {"BasicConsumeAutoAckExclusive",
     BasicConsume{.Queue = "q", .ConsumerTag = "t", .NoAck = true, .Exclusive = true},
     "003C0014 0000 01 71 01 74 06 00000000"},
    {"BasicConsumeOk", BasicConsumeOk{.ConsumerTag = "ctag-x-1"}, "003C0015 08 637461672d782d31"},
    {"BasicCancel", BasicCancel{.ConsumerTag = "ctag-x-1", .NoWait = true}, "003C001E 08 637461672d782d31 01"},
    {"BasicCancelOk", BasicCancelOk{.ConsumerTag = "ctag-x-1"}, "003C001F 08 637461672d782d31"},
    {"BasicDeliver",
     BasicDeliver{.ConsumerTag = "ctag-x-1", .DeliveryTag = 42, .Redelivered = true, .Exchange = "", .RoutingKey = "q"},
     "003C003C 08 637461672d782d31 000000000000002A 01 00 01 71"},
    {"BasicAck", BasicAck{.DeliveryTag = 42, .Multiple = false}, "003C0050 000000000000002A 00"},
    {"BasicAckMultiple", BasicAck{.DeliveryTag = 0x0102030405060708, .Multiple = true},
     "003C0050 0102030405060708 01"},
    {"BasicNackRequeue", BasicNack{.DeliveryTag = 42, .Multiple = false, .Requeue = true},
     "003C0078 000000000000002A 02"},
    {"BasicNackDrop", BasicNack{.DeliveryTag = 7, .Multiple = false, .Requeue = false},
     "003C0078 0000000000000007 00"},
    {"BasicNackMultiple", BasicNack{.DeliveryTag = 7, .Multiple = true, .Requeue = false},
     "003C0078 0000000000000007 01"},
    {"QueueDeclareDelayQueue",
     QueueDeclare{.Queue = "q.retry.10s", .Durable = true,
                  .Arguments = {{"x-message-ttl", {std::int64_t{10000}}},
                                {"x-dead-letter-exchange", {std::string()}},
                                {"x-dead-letter-routing-key", {std::string("q")}}}},
     "0032000A 0000 0B 712e72657472792e313073 02 00000053"
     " 0D 782d6d6573736167652d74746c 6C 0000000000002710"
     " 16 782d646561642d6c65747465722d65786368616e6765 53 00000000"
     " 19 782d646561642d6c65747465722d726f7574696e672d6b6579 53 00000001 71"},
    {"BasicPublishMandatory", BasicPublish{.Exchange = "", .RoutingKey = "q.failed", .Mandatory = true},
     "003C0028 0000 00 08 712e6661696c6564 01"},
    {"BasicPublishImmediate", BasicPublish{.Exchange = "x", .RoutingKey = "", .Immediate = true},
     "003C0028 0000 01 78 00 02"},
    {"BasicReturn", BasicReturn{.ReplyCode = 312, .ReplyText = "NO_ROUTE", .Exchange = "", .RoutingKey = "q"},
     "003C0032 0138 08 4e4f5f524f555445 00 01 71"},
    {"BasicGet", BasicGet{.Queue = "q.failed", .NoAck = false}, "003C0046 0000 08 712e6661696c6564 00"},
    {"BasicGetNoAck", BasicGet{.Queue = "q", .NoAck = true}, "003C0046 0000 01 71 01"},
    {"BasicGetOk",
     BasicGetOk{.DeliveryTag = 3, .Redelivered = true, .Exchange = "", .RoutingKey = "q.failed", .MessageCount = 149},
     "003C0047 0000000000000003 01 00 08 712e6661696c6564 00000095"},
    {"BasicGetEmpty", BasicGetEmpty{}, "003C0048 00"},
    {"ConfirmSelect", ConfirmSelect{}, "0055000A 00"},
    {"ConfirmSelectNoWait", ConfirmSelect{.NoWait = true}, "0055000A 01"},
    {"ConfirmSelectOk", ConfirmSelectOk{}, "0055000B"},
};

class MethodCodecTest : public testing::TestWithParam<MethodCase> {};

TEST_P(MethodCodecTest, EncodesToTheFixture) {
    auto payload = EncodeMethod(GetParam().method);
    ASSERT_TRUE(payload) << payload.error().Text();
    EXPECT_EQ(*payload, Hex(GetParam().payloadHex));
}

TEST_P(MethodCodecTest, DecodesTheFixture) {
    auto method = DecodeMethod(Hex(GetParam().payloadHex));
    ASSERT_TRUE(method) << method.error().Text();
    EXPECT_EQ(*method, GetParam().method);
}

TEST_P(MethodCodecTest, SurvivesTheFrameReaderAtEveryCut) {
    const std::string frame = EncodeFrame(FrameType::Method, 5, Hex(GetParam().payloadHex));
    for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
        const auto frames = FramesWhenCutAt(frame, cut);
        ASSERT_EQ(frames.size(), 1u) << "cut at " << cut;
        auto method = DecodeMethod(frames[0].Payload);
        ASSERT_TRUE(method) << "cut at " << cut;
        EXPECT_EQ(*method, GetParam().method) << "cut at " << cut;
    }
}

TEST_P(MethodCodecTest, RefusesEveryShortenedPayloadAndATrailingByte) {
    const std::string payload = Hex(GetParam().payloadHex);
    for (std::size_t length = 0; length < payload.size(); ++length)
        EXPECT_FALSE(DecodeMethod(payload.substr(0, length))) << "length " << length;
    auto trailing = DecodeMethod(payload + "x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().Text(), R"(Exception (501) Reason: "bytes after the method fields")");
}

INSTANTIATE_TEST_SUITE_P(Methods, MethodCodecTest, testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MethodCodecErrorsTest, UnknownMethodIsNamed) {
    auto reject = DecodeMethod(Hex("003C005A 0000000000000001 00"));
    ASSERT_FALSE(reject);
    EXPECT_EQ(reject.error().Text(), R"(Exception (501) Reason: "unknown method 60.90")");
}

TEST(MethodCodecErrorsTest, AShortStringOver255BytesIsRefusedNotCut) {
    EXPECT_TRUE(EncodeMethod(QueueDeclare{.Queue = std::string(255, 'q')}));
    auto tooLong = EncodeMethod(QueueDeclare{.Queue = std::string(256, 'q')});
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().Code, kFrameError);
}

TEST(MethodCodecErrorsTest, AMethodFrameOverFrameMaxIsRefused) {
    const Method declare = QueueDeclare{.Queue = "q", .Arguments = {{"big", {std::string(5000, 'x')}}}};
    EXPECT_TRUE(EncodeMethodFrame(1, declare, 0));
    EXPECT_FALSE(EncodeMethodFrame(1, declare, 4096));
}

}  // namespace
}  // namespace amqp
