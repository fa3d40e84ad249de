#include "amqp/frame.hpp"

#include <gtest/gtest.h>

#include "wire_helpers.hpp"

namespace amqp {
namespace {

using test::FramesWhenCutAt;
using test::Hex;

struct FrameCase {
    const char* name;
    Frame frame;
    const char* hex;
    friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
};

class FrameWireTest : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameWireTest, EncodesToTheFixture) {
    const auto& c = GetParam();
    EXPECT_EQ(EncodeFrame(c.frame.Type, c.frame.Channel, c.frame.Payload), Hex(c.hex));
}

TEST_P(FrameWireTest, ReadsTheSameFrameWhereverTheBytesAreCut) {
    const std::string bytes = Hex(GetParam().hex);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        const auto frames = FramesWhenCutAt(bytes, cut);
        ASSERT_EQ(frames.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(frames[0], GetParam().frame) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameWireTest,
    testing::Values(FrameCase{"Heartbeat", {FrameType::Heartbeat, 0, ""}, "08 0000 00000000 CE"},
                    FrameCase{"MethodOnChannelOne", {FrameType::Method, 1, Hex("0014000A 00")}, "01 0001 00000005 0014000A00 CE"},
                    FrameCase{"HeaderOnHighChannel", {FrameType::Header, 0x0102, "ab"}, "02 0102 00000002 6162 CE"},
                    FrameCase{"Body", {FrameType::Body, 3, "hello"}, "03 0003 00000005 68656c6c6f CE"},
                    FrameCase{"EmptyBody", {FrameType::Body, 3, ""}, "03 0003 00000000 CE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReaderTest, StopsAfterEachFrameSoTheCallerTakesThemOneByOne) {
    const std::string two = Hex("08 0000 00000000 CE  03 0001 00000001 78 CE");
    FrameReader reader;
    auto used = reader.Consume(two);
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, 8u);
    ASSERT_TRUE(reader.HasFrame());
    EXPECT_EQ(reader.TakeFrame().Type, FrameType::Heartbeat);
    used = reader.Consume(std::string_view(two).substr(8));
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, 9u);
    ASSERT_TRUE(reader.HasFrame());
    EXPECT_EQ(reader.TakeFrame(), (Frame{FrameType::Body, 1, "x"}));
    EXPECT_FALSE(reader.HasFrame());
}

struct BadFrameCase {
    const char* name;
    const char* hex;
    std::uint32_t frameMax;
    const char* error;
    friend void PrintTo(const BadFrameCase& c, std::ostream* os) { *os << c.name; }
};

class BadFrameTest : public testing::TestWithParam<BadFrameCase> {};

TEST_P(BadFrameTest, IsRefusedAsSoonAsTheBytesShowIt) {
    const auto& c = GetParam();
    FrameReader reader(c.frameMax);
    auto used = reader.Consume(Hex(c.hex));
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().Text(), c.error);
    EXPECT_FALSE(reader.HasFrame());
}

INSTANTIATE_TEST_SUITE_P(
    Refused, BadFrameTest,
    testing::Values(
        BadFrameCase{"WrongEndByte", "08 0000 00000000 CD", 4096,
                     R"(Exception (501) Reason: "frame does not end with the frame-end byte")"},
        BadFrameCase{"UnknownType", "04 0000 00000000 CE", 4096, R"(Exception (501) Reason: "unknown frame type 4")"},
        // Only the header is there: the announced size alone is enough to refuse it.
        BadFrameCase{"OverFrameMaxFromTheHeaderAlone", "03 0001 00000FF9", 4096,
                     R"(Exception (501) Reason: "frame of 4097 bytes exceeds frame-max 4096")"},
        BadFrameCase{"ProtocolHeaderOfAnotherVersion", "414D515000000901", 4096,
                     R"(Exception (501) Reason: "the broker does not speak this protocol version")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReaderTest, AFrameOfExactlyFrameMaxIsAccepted) {
    const std::string payload(4096 - kFrameOverhead, 'x');
    const auto frames = FramesWhenCutAt(EncodeFrame(FrameType::Body, 1, payload), 3, 4096);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Payload, payload);
}

// A body frame of any size comes out in parts of at most kBodyPartMax, in order, on its
// channel, the last one only with its end byte; a small one comes out whole.
TEST(FrameReaderTest, BodyFramesComeOutInPartsWhereverTheBytesAreCut) {
    struct Case {
        std::size_t size;
        std::size_t parts;
    };
    for (const Case c : {Case{200000, 4}, Case{2 * kBodyPartMax, 2}, Case{kBodyPartMax, 1}, Case{10, 1}, Case{0, 1}}) {
        std::string payload(c.size, 'y');
        for (std::size_t i = 0; i < payload.size(); i += 997) payload[i] = static_cast<char>('a' + i % 26);
        const std::string wire = EncodeFrame(FrameType::Body, 7, payload);
        for (const std::size_t cut : {std::size_t{1}, wire.size() / 2, wire.size() - 1}) {
            SCOPED_TRACE(testing::Message() << c.size << " bytes cut at " << cut);
            const auto frames = FramesWhenCutAt(wire, cut, 0);
            ASSERT_EQ(frames.size(), c.parts);
            std::string joined;
            for (const Frame& frame : frames) {
                EXPECT_EQ(frame.Type, FrameType::Body);
                EXPECT_EQ(frame.Channel, 7);
                EXPECT_LE(frame.Payload.size(), kBodyPartMax);
                joined += frame.Payload;
            }
            EXPECT_EQ(joined, payload);
        }
    }
}

// Without frame-max, the ceiling bounds every frame but bodies; with one, frame-max alone.
TEST(FrameReaderTest, CeilingAppliesOnlyWithoutFrameMaxAndNotToBodies) {
    struct Case {
        const char* name;
        const char* header;  // type, channel, payload size
        std::uint32_t frameMax;
        const char* error;  // empty: taken
    };
    const Case cases[] = {
        {"method over the ceiling", "01 0001 00001001", 0, R"(Exception (501) Reason: "frame of 4105 bytes exceeds the limit of 4104 bytes")"},
        {"header over the ceiling", "02 0001 FFFFFFFF", 0, R"(Exception (501) Reason: "frame of 4294967303 bytes exceeds the limit of 4104 bytes")"},
        {"heartbeat over the ceiling", "08 0000 00001001", 0, R"(Exception (501) Reason: "frame of 4105 bytes exceeds the limit of 4104 bytes")"},
        {"method at the ceiling", "01 0001 00001000", 0, ""},
        {"body of the largest size", "03 0001 FFFFFFFF", 0, ""},
        {"method within a larger frame-max", "01 0001 00002000", 16384, ""},
        {"body over frame-max", "03 0001 00004000", 16384, R"(Exception (501) Reason: "frame of 16392 bytes exceeds frame-max 16384")"},
    };
    for (const Case& c : cases) {
        FrameReader reader(c.frameMax, 4104);
        auto used = reader.Consume(Hex(c.header));
        if (*c.error == '\0') {
            EXPECT_TRUE(used) << c.name << ": " << used.error().Text();
        } else {
            ASSERT_FALSE(used) << c.name;
            EXPECT_EQ(used.error().Text(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace amqp
