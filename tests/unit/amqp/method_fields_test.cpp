// The generic field writer and reader on layouts no method of ours has yet: runs of more
// than eight bits, runs that another field ends, and a reserved bit inside a run.
#include "amqp/method_fields.hpp"

#include <gtest/gtest.h>

#include "wire_helpers.hpp"

namespace amqp::method {
namespace {

using test::Hex;

struct ManyBits {
    using Self = ManyBits;
    bool B0 = false, B1 = false, B2 = false, B3 = false, B4 = false, B5 = false, B6 = false, B7 = false, B8 = false;
    std::uint16_t Between = 0;
    bool After = false;
    bool Last = false;
    static constexpr auto Fields() {
        return std::tuple{kBit(&Self::B0), kBit(&Self::B1), kBit(&Self::B2), kBit(&Self::B3), kBit(&Self::B4),
                          kBit(&Self::B5), kBit(&Self::B6), kBit(&Self::B7), kBit(&Self::B8),
                          kShort(&Self::Between),
                          kBit(&Self::After), kReservedBit, kBit(&Self::Last)};
    }
    friend bool operator==(const ManyBits&, const ManyBits&) = default;
};

// The ninth bit opens a second octet, the short ends the run, and the last run holds the
// reserved bit as a zero between its neighbours.
const ManyBits kSample{.B0 = true, .B7 = true, .B8 = true, .Between = 0x0102, .After = true, .Last = true};
constexpr const char* kSampleHex = "81 01 0102 05";

TEST(MethodFieldsTest, BitsPackEightToAnOctetAndAnyOtherFieldEndsTheRun) {
    std::string bytes;
    ByteWriter out(bytes);
    WriteFields(out, kSample);
    ASSERT_TRUE(out.Ok());
    EXPECT_EQ(bytes, Hex(kSampleHex));
}

TEST(MethodFieldsTest, ReadingUnpacksTheSameLayout) {
    const std::string bytes = Hex(kSampleHex);
    ByteReader in(bytes);
    EXPECT_EQ(ReadFields<ManyBits>(in), kSample);
    EXPECT_TRUE(in.Ok());
    EXPECT_TRUE(in.AtEnd());
}

TEST(MethodFieldsTest, ASetReservedBitIsReadAndDropped) {
    const std::string bytes = Hex("81 01 0102 07");
    ByteReader in(bytes);
    EXPECT_EQ(ReadFields<ManyBits>(in), kSample);
    EXPECT_TRUE(in.Ok());
}

TEST(MethodFieldsTest, EveryShortenedInputFailsTheReader) {
    const std::string bytes = Hex(kSampleHex);
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        ByteReader in(std::string_view(bytes).substr(0, length));
        (void)ReadFields<ManyBits>(in);  // only whether the reader failed matters here
        EXPECT_FALSE(in.Ok()) << "length " << length;
    }
}

}  // namespace
}  // namespace amqp::method
