#include "smtp/reply.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

namespace {

struct ReplyCase {
    const char* name;
    std::string input;
    std::size_t consumed;  // of the whole input
    int code;
    std::string text;
    std::string error;  // empty when the reply parses
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class ScanReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ScanReplyTest, WholeInput) {
    const ReplyCase& c = GetParam();
    const auto scan = smtp::ScanReply(c.input);
    EXPECT_EQ(scan.Consumed, c.consumed);
    if (c.error.empty()) {
        ASSERT_TRUE(scan.Reply.has_value()) << scan.Reply.error().Message();
        EXPECT_EQ(scan.Reply->Code, c.code);
        EXPECT_EQ(scan.Reply->Text, c.text);
    } else {
        ASSERT_FALSE(scan.Reply.has_value());
        EXPECT_EQ(scan.Reply.error().Message(), c.error);
    }
}

// Any prefix that stops before the reply's last line end asks for more input.
TEST_P(ScanReplyTest, EveryShorterPrefixNeedsMore) {
    const ReplyCase& c = GetParam();
    for (std::size_t cut = 0; cut < c.consumed; ++cut) {
        const auto scan = smtp::ScanReply(std::string_view(c.input).substr(0, cut));
        EXPECT_EQ(scan.Consumed, 0u) << "cut at " << cut;
        EXPECT_TRUE(scan.Reply.has_value()) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ScanReplyTest,
    testing::Values(
        ReplyCase{"SingleLine", "220 mx ready\r\n", 14, 220, "mx ready", ""},
        ReplyCase{"BareLfLineEnd", "250 ok\n", 7, 250, "ok", ""},
        ReplyCase{"EmptyText", "250 \r\n", 6, 250, "", ""},
        ReplyCase{"TrailingBytesStayUnread", "250 ok\r\n354 next\r\n", 8, 250, "ok", ""},
        ReplyCase{"MultiLineJoinedByLf", "250-mx\r\n250-PIPELINING\r\n250 AUTH PLAIN\r\n", 40, 250,
                  "mx\nPIPELINING\nAUTH PLAIN", ""},
        ReplyCase{"CrInsideLineKept", "250 a\rb\r\n", 9, 250, "a\rb", ""},
        ReplyCase{"ContinuationWithOtherCodeKeptWhole", "250-mx\r\n251 odd\r\n250 end\r\n", 26, 250,
                  "mx\n251 odd\nend", ""},
        ReplyCase{"MalformedContinuationKeptWhole", "550-first\r\nxx\r\n550 last\r\n", 25, 550,
                  "first\nxx\nlast", ""},
        ReplyCase{"ShortLine", "22\r\n", 4, 0, "", "short response: 22"},
        ReplyCase{"NoSeparator", "220_ready\r\n", 11, 0, "", "short response: 220_ready"},
        ReplyCase{"CodeBelow100", "099 no\r\n", 8, 0, "", "invalid response code: 099 no"},
        ReplyCase{"CodeNotDigits", "2x0 no\r\n", 8, 0, "", "invalid response code: 2x0 no"},
        ReplyCase{"SignedCode", "+25 no\r\n", 8, 0, "", "invalid response code: +25 no"},
        ReplyCase{"InvalidFirstLineEndsTheReply", "abc-x\r\n250 ok\r\n", 7, 0, "",
                  "invalid response code: abc-x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Input that reaches the size limit before a reply ends is refused, by name, and counted
// as consumed, so that the caller drops the connection rather than reads on.
class ScanReplyLimitTest : public testing::TestWithParam<std::pair<const char*, std::string>> {};

TEST_P(ScanReplyLimitTest, RefusedWithTheLimitsText) {
    const auto scan = smtp::ScanReply(GetParam().second);
    ASSERT_FALSE(scan.Reply.has_value());
    EXPECT_EQ(scan.Reply.error().Message(), "smtp: reply longer than 65536 bytes");
    EXPECT_EQ(scan.Consumed, smtp::kMaxReplySize);
}

std::string multiLineFlood() {
    std::string flood;
    while (flood.size() < smtp::kMaxReplySize) flood.append("250-more\r\n");
    return flood;
}

INSTANTIATE_TEST_SUITE_P(Floods, ScanReplyLimitTest,
                         testing::Values(std::pair{"EndlessLine", std::string(smtp::kMaxReplySize, 'a')},
                                         std::pair{"WholeLineOverTheLimit",
                                                   "250 " + std::string(smtp::kMaxReplySize, 'a') + "\r\n250 ok\r\n"},
                                         std::pair{"EndlessMultiLineReply", multiLineFlood()}),
                         [](const auto& info) { return std::string(info.param.first); });

struct ExpectCase {
    const char* name;
    smtp::Reply reply;
    int low;
    int high;
    std::string error;  // empty when accepted
    friend void PrintTo(const ExpectCase& c, std::ostream* os) { *os << c.name; }
};

class ExpectCodeTest : public testing::TestWithParam<ExpectCase> {};

TEST_P(ExpectCodeTest, AcceptsOrNamesTheReply) {
    const ExpectCase& c = GetParam();
    const auto status = smtp::ExpectCodeRange(c.reply, c.low, c.high);
    if (c.error.empty()) {
        EXPECT_TRUE(status.has_value());
    } else {
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().Message(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ExpectCodeTest,
    testing::Values(ExpectCase{"Exact", {250, "ok"}, 250, 250, ""},
                    ExpectCase{"OtherCode", {550, "5.1.1 no such user"}, 250, 250, "550 5.1.1 no such user"},
                    ExpectCase{"InRange", {251, "forwarded"}, 250, 259, ""},
                    ExpectCase{"AboveRange", {260, "odd"}, 250, 259, "260 odd"},
                    ExpectCase{"MultiLineText", {554, "one\ntwo"}, 250, 250, "554 one\ntwo"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
