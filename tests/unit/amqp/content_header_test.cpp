#include "amqp/content_header.hpp"

#include <gtest/gtest.h>

#include "wire_helpers.hpp"

namespace amqp {
namespace {

using test::Hex;

struct HeaderCase {
    const char* name;
    ContentHeader header;
    const char* hex;
    friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class ContentHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(ContentHeaderTest, DecodesTheFixture) {
    auto header = DecodeContentHeader(Hex(GetParam().hex));
    ASSERT_TRUE(header) << header.error().Text();
    EXPECT_EQ(*header, GetParam().header);
}

TEST_P(ContentHeaderTest, RefusesEveryShortenedPayload) {
    const std::string payload = Hex(GetParam().hex);
    for (std::size_t length = 0; length < payload.size(); ++length)
        EXPECT_FALSE(DecodeContentHeader(payload.substr(0, length))) << "length " << length;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ContentHeaderTest,
    testing::Values(
        HeaderCase{"NoProperties", {60, 0, {}}, "003C 0000 0000000000000000 0000"},
        HeaderCase{"ContentTypeAndDeliveryMode",
                   {60, 5, Properties{.ContentType = "text/plain", .DeliveryMode = 2}},
                   "003C 0000 0000000000000005 9000 0A 746578742f706c61696e 02"},
        HeaderCase{"HeadersAndTimestamp",
                   {60, 1, Properties{.Headers = Table{{"a", {true}}}, .Time = Timestamp{1700000000}}},
                   "003C 0000 0000000000000001 2040 00000004 01 61 74 01 000000006553F100"},
        // A request parked after its second failed attempt, as the service publishes it.
        HeaderCase{"RetryCopy",
                   {60, 42,
                    Properties{.ContentType = "application/json",
                               .Headers = Table{{"x-attempt", {std::int64_t{2}}},
                                                {"x-last-error", {std::string("550 no such user")}},
                                                {"x-first-failed-at", {Timestamp{1765892700}}}},
                               .DeliveryMode = 2}},
                   "003C 0000 000000000000002A B000 10 6170706c69636174696f6e2f6a736f6e 00000050"
                   " 09 782d617474656d7074 6C 0000000000000002"
                   " 0C 782d6c6173742d6572726f72 53 00000010 353530206e6f20737563682075736572"
                   " 11 782d66697273742d6661696c65642d6174 54 000000006941625C 02"},
        // Flags go on in a second word when the lowest bit is set; nothing basic lives there.
        HeaderCase{"ContinuedFlags", {60, 0, Properties{.ContentType = "a"}},
                   "003C 0000 0000000000000000 8001 0000 01 61"},
        // The withdrawn cluster-id is read past and dropped.
        HeaderCase{"ClusterIdDropped", {60, 0, Properties{.AppId = "app"}},
                   "003C 0000 0000000000000000 000C 03 617070 02 6331"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContentHeaderWriteTest, EncodingReadsBackTheSame) {
    const ContentHeader header{60, 1234,
                               Properties{.ContentType = "application/json", .ContentEncoding = "utf-8",
                                          .Headers = Table{{"x-try", {std::int64_t{3}}}}, .DeliveryMode = 2,
                                          .Priority = 9, .CorrelationId = "c", .ReplyTo = "r", .Expiration = "60000",
                                          .MessageId = "m", .Time = Timestamp{1}, .Type = "t", .UserId = "u",
                                          .AppId = "a"}};
    auto bytes = EncodeContentHeader(header);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    auto back = DecodeContentHeader(*bytes);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, header);
}

TEST(ContentHeaderWriteTest, TrailingBytesAreRefused) {
    auto header = DecodeContentHeader(Hex("003C 0000 0000000000000000 0000 00"));
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().Text(), R"(Exception (501) Reason: "bytes after the content header")");
}

}  // namespace
}  // namespace amqp
