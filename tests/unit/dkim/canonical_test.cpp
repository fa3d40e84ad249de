#include "dkim/canonical.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct HeaderCase {
    const char* name;
    std::string field;  // name, colon, value as on the wire
    std::string relaxed;

    friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class RelaxedHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(RelaxedHeaderTest, GivesTheCanonicalLine) {
    const HeaderCase& c = GetParam();
    const std::size_t colon = c.field.find(':');
    EXPECT_EQ(dkim::RelaxedHeader(c.field.substr(0, colon), c.field.substr(colon + 1)), c.relaxed);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RelaxedHeaderTest,
    testing::Values(
        // RFC 6376, 3.4.5.
        HeaderCase{"RfcExampleFirst", "A: X", "a:X\r\n"},
        HeaderCase{"RfcExampleSecondFoldedWithBlankBeforeColon", "B : Y\t\r\n\tZ  ", "b:Y Z\r\n"},
        HeaderCase{"NameLowered", "Message-ID: <a@b>", "message-id:<a@b>\r\n"},
        HeaderCase{"ValueCaseKept", "Subject: Hello World", "subject:Hello World\r\n"},
        HeaderCase{"NoBlankAfterColon", "To:a@b", "to:a@b\r\n"},
        HeaderCase{"FoldJoinsWithOneSpace", "To: a@b,\r\n c@d", "to:a@b, c@d\r\n"},
        HeaderCase{"FoldWithoutBlankBeforeIt", "Subject: ab\r\n\tcd", "subject:ab cd\r\n"},
        HeaderCase{"EmptyValue", "Subject:", "subject:\r\n"},
        HeaderCase{"BlanksOnly", "Subject: \t ", "subject:\r\n"},
        HeaderCase{"EncodedWordKept", "Subject: =?UTF-8?Q?J=C3=BCrgen?=", "subject:=?UTF-8?Q?J=C3=BCrgen?=\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BodyCase {
    const char* name;
    std::string body;
    std::string relaxed;

    friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

class RelaxedBodyTest : public testing::TestWithParam<BodyCase> {};

TEST_P(RelaxedBodyTest, GivesTheCanonicalBody) {
    const BodyCase& c = GetParam();
    EXPECT_EQ(dkim::RelaxedBody(c.body), c.relaxed);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, RelaxedBodyTest,
    testing::Values(
        // RFC 6376, 3.4.5.
        BodyCase{"RfcExample", " C \r\nD \t E\r\n\r\n\r\n", " C\r\nD E\r\n"},
        BodyCase{"Empty", "", ""},
        BodyCase{"EmptyLinesOnly", "\r\n\r\n", ""},
        BodyCase{"BlankLinesOnly", " \r\n\t\r\n", ""},
        BodyCase{"NoFinalLineEnd", "abc", "abc\r\n"},
        BodyCase{"InnerEmptyLinesKept", "a\r\n\r\n\r\nb\r\n", "a\r\n\r\n\r\nb\r\n"},
        BodyCase{"BlankLineInsideBecomesEmpty", "a\r\n \t\r\nb\r\n", "a\r\n\r\nb\r\n"},
        BodyCase{"LeadingBlanksOneSpace", "\t\tx\r\n", " x\r\n"},
        BodyCase{"SoftLineBreakKept", "a=\r\nb\r\n", "a=\r\nb\r\n"},
        BodyCase{"LoneLineFeedIsAByte", "a \n b\r\n", "a \n b\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
