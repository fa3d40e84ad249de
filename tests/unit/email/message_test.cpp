/*
 * Builds messages from one fixed content and compares the header block and body byte for byte, so
 * field order, encoding and line ends are all pinned. The message tests start from content() and
 * put the expected block together from the k...Line strings, in the order that the case calls for.
 * The id and date tests leave that content aside: they match a generated string against a pattern
 * first, and only then compare ids with one another or the date with the clock.
 */
#include "email/message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "email/message_id.hpp"
#include "mail/address.hpp"

namespace {

const mail::Address kFrom{"Velmora", "no-reply@velmora.test"};
const mail::Address kTo{"Ann", "ann@y.test"};

// Without `text` the message is a single HTML body; with it, a multipart one. The Html holds a
// bare "\n" and an "=" on purpose, so that both changes show in the body: "<p>a=b</p>\n" must come
// out as "<p>a=3Db</p>\r\n".
email::MessageContent content(std::optional<std::string_view> text = std::nullopt) {
    return {.FromText = "Velmora <no-reply@velmora.test>", .From = kFrom, .ToText = "Ann <ann@y.test>", .To = kTo,
            .Subject = "Hi", .Html = "<p>a=b</p>\n", .Text = text, .Date = "Mon, 04 Jan 2027 12:13:26 +0000",
            .MessageId = "<0123456789abcdef0123456789abcdef@velmora.test>"};
}

// Each of these lines carries its own CRLF, so they can be joined in any order. The empty line
// that closes the header block is not among them: each expectation adds it as one more "\r\n".
const std::string kFromLine = "From: Velmora <no-reply@velmora.test>\r\n";
const std::string kToLine = "To: Ann <ann@y.test>\r\n";
const std::string kSubjectLine = "Subject: Hi\r\n";
const std::string kDateLine = "Date: Mon, 04 Jan 2027 12:13:26 +0000\r\n";
// The 32 digits here must stay the same as those in content(), and the multipart test expects them
// again in its boundary.
const std::string kIdLine = "Message-ID: <0123456789abcdef0123456789abcdef@velmora.test>\r\n";
const std::string kMimeLine = "MIME-Version: 1.0\r\n";
// This line and the next describe a single HTML body. With a text part, both move into the parts
// and the top level has another type.
const std::string kTypeLine = "Content-Type: text/html; charset=\"UTF-8\"\r\n";
const std::string kEncodingLine = "Content-Transfer-Encoding: quoted-printable\r\n";

struct RotationCase {
    const char* name;
    // Index of the field that comes first, counted from From = 0 to Content-Transfer-Encoding = 7;
    // the others follow in order and wrap round.
    std::size_t firstField;
    std::string block;
    // GoogleTest finds this by argument lookup and prints the name in a failure instead of the raw
    // bytes of the case.
    friend void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }
};

class MessageRotationTest : public testing::TestWithParam<RotationCase> {};

TEST_P(MessageRotationTest, RotationOfTheFixedOrder) {
    const email::Message message = email::AssembleMessage(content(), GetParam().firstField);
    EXPECT_EQ(message.HeaderBlock(), GetParam().block);
    EXPECT_EQ(message.Body(), "<p>a=3Db</p>\r\n");
}

// Date has index 3, so that case starts there and From follows the last field. With eight fields,
// 9 comes to 9 % 8 = 1: To leads and From ends the block.
INSTANTIATE_TEST_SUITE_P(
    Rotations, MessageRotationTest,
    testing::Values(RotationCase{"FromFirst", 0,
                                 kFromLine + kToLine + kSubjectLine + kDateLine + kIdLine + kMimeLine + kTypeLine +
                                     kEncodingLine + "\r\n"},
                    RotationCase{"DateFirst", 3,
                                 kDateLine + kIdLine + kMimeLine + kTypeLine + kEncodingLine + kFromLine + kToLine +
                                     kSubjectLine + "\r\n"},
                    RotationCase{"EncodingFirst", 7,
                                 kEncodingLine + kFromLine + kToLine + kSubjectLine + kDateLine + kIdLine + kMimeLine +
                                     kTypeLine + "\r\n"},
                    RotationCase{"TakenModuloTheCount", 9,
                                 kToLine + kSubjectLine + kDateLine + kIdLine + kMimeLine + kTypeLine + kEncodingLine +
                                     kFromLine + "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// In multipart/alternative the last part is the preferred one, so the order of text and HTML is
// part of what is checked.
TEST(MessageParts, TextPartFirstHtmlLastBothQuotedPrintable) {
    const email::Message message = email::AssembleMessage(content("Hi Ann\nConfirm: https://x.test/?a=1\n"), 0);
    // Made of the digits of the Message-ID. "=_" cannot occur in quoted-printable text, where "="
    // is followed by two hex digits or a line end, so no encoded part can contain the boundary.
    const std::string boundary = "=_0123456789abcdef0123456789abcdef";
    EXPECT_EQ(message.HeaderBlock(), kFromLine + kToLine + kSubjectLine + kDateLine + kIdLine + kMimeLine +
                                         "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n");
    // Each part ends with its own CRLF, and a second CRLF belongs to the boundary line after it,
    // hence the doubled line end. The closing boundary has "--" on both sides.
    EXPECT_EQ(message.Body(), "--" + boundary +
                                  "\r\n"
                                  "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
                                  "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                                  "Hi Ann\r\nConfirm: https://x.test/?a=3D1\r\n\r\n"
                                  "--" + boundary +
                                  "\r\n"
                                  "Content-Type: text/html; charset=\"UTF-8\"\r\n"
                                  "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                                  "<p>a=3Db</p>\r\n\r\n"
                                  "--" + boundary + "--\r\n");
}

TEST(MessageParts, FieldsAsOnTheWireAndOneMoreInFront) {
    email::Message message = email::AssembleMessage(content(), 0);
    // Asserted, not just expected, because the next line indexes into the fields.
    ASSERT_EQ(message.Fields().size(), 8u);
    EXPECT_EQ(message.Fields()[2], (email::HeaderField{"Subject", "Hi"}));
    // The value brings its own fold: a CRLF followed by a space continues the field. It must
    // appear unchanged, with one CRLF added after it, ahead of the field that was first until now.
    message.Prepend({"DKIM-Signature", "v=1; a=rsa-sha256;\r\n b=abc"});
    EXPECT_EQ(message.HeaderBlock(), "DKIM-Signature: v=1; a=rsa-sha256;\r\n b=abc\r\n" + kFromLine + kToLine +
                                         kSubjectLine + kDateLine + kIdLine + kMimeLine + kTypeLine + kEncodingLine +
                                         "\r\n");
}

TEST(MessageParts, NonAsciiMailboxesRebuiltAsciiOnesAsWritten) {
    const mail::Address to{"Jürgen", "jürgen@lernende.test"};
    const email::MessageContent base = content();
    // FromText has the address first and the name in parentheses, a form that rebuilding from
    // kFrom as name and <address> would not give. Finding it unchanged shows that the text itself
    // was used.
    const email::MessageContent c{.FromText = "no-reply@velmora.test (Velmora)", .From = kFrom,
                                  .ToText = "Jürgen <jürgen@lernende.test>", .To = to, .Subject = base.Subject,
                                  .Html = base.Html, .Text = std::nullopt, .Date = base.Date, .MessageId = base.MessageId};
    const email::Message message = email::AssembleMessage(c, 0);
    EXPECT_EQ(message.Fields()[0].Value, "no-reply@velmora.test (Velmora)");
    // The address stays raw: it needs SMTPUTF8 whatever the header says.
    EXPECT_EQ(message.Fields()[1].Value, "=?UTF-8?Q?J=C3=BCrgen?= <jürgen@lernende.test>");
}

TEST(MessageId, SameKeySameIdAndThePropertyWinsOverTheBody) {
    const auto byBody = email::MessageIdFor({std::nullopt, "{\"to\":\"a@b\"}"}, "velmora.test");
    const auto again = email::MessageIdFor({std::nullopt, "{\"to\":\"a@b\"}"}, "velmora.test");
    const auto otherBody = email::MessageIdFor({std::nullopt, "{\"to\":\"c@d\"}"}, "velmora.test");
    const auto byProperty = email::MessageIdFor({"req-42", "{\"to\":\"a@b\"}"}, "velmora.test");
    const auto propertyOtherBody = email::MessageIdFor({"req-42", "{}"}, "velmora.test");
    // An empty property counts as none, so the id is expected to come from the body.
    const auto emptyProperty = email::MessageIdFor({"", "{\"to\":\"a@b\"}"}, "velmora.test");
    // A property whose bytes are a body's still gives another id.
    const auto propertyLikeBody = email::MessageIdFor({"{\"to\":\"a@b\"}", ""}, "velmora.test");
    // Presence is asserted for every id here, since the comparisons below dereference them all.
    for (const auto* id : {&byBody, &again, &otherBody, &byProperty, &propertyOtherBody, &emptyProperty, &propertyLikeBody}) {
        ASSERT_TRUE(id->has_value());
        EXPECT_TRUE(std::regex_match(**id, std::regex("<[0-9a-f]{32}@velmora\\.test>"))) << **id;
    }
    EXPECT_EQ(*byBody, *again);
    EXPECT_NE(*byBody, *otherBody);
    EXPECT_EQ(*byProperty, *propertyOtherBody);
    EXPECT_NE(*byProperty, *byBody);
    EXPECT_EQ(*emptyProperty, *byBody);
    EXPECT_NE(*propertyLikeBody, *byBody);
}

// The Date of now, in whatever zone the machine has: it must name an instant between two
// readings of the clock taken around it, whatever its offset.
TEST(DateNow, NamesTheCurrentInstantWithItsZone) {
    // The date has whole seconds only. Unfloored, a reading of 12:00:00.7 would lie after a date
    // of 12:00:00 made right afterwards, and the lower bound would fail.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string date = email::DateNow();
    const auto after = std::chrono::system_clock::now();
    std::smatch m;
    // Groups 1 to 4 are weekday, day, month and year, 5 to 7 the time, 8 to 10 the sign, hours and
    // minutes of the offset. The matches point into `date`, which has to outlive them.
    ASSERT_TRUE(std::regex_match(date, m, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d\d) )"
                                                     R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                                     R"((\d{4}) (\d\d):(\d\d):(\d\d) ([+-])(\d\d)(\d\d))")))
        << date;
    static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Each name starts with a capital, so it is found only at a multiple of three: "Mar" at 6
    // gives 6 / 3 + 1 = 3.
    const auto monthNumber = static_cast<unsigned>(kMonths.find(m[3].str()) / 3 + 1);
    using namespace std::chrono;
    const sys_days day = std::chrono::year_month_day{std::chrono::year{std::stoi(m[4])}, std::chrono::month{monthNumber},
                                                     std::chrono::day{static_cast<unsigned>(std::stoi(m[2]))}};
    const int sign = m[8] == "-" ? -1 : 1;
    // The sign covers hours and minutes alike: -0330 is minus three and a half hours.
    const seconds offset = sign * (hours{std::stoi(m[9])} + minutes{std::stoi(m[10])});
    // Local time less its offset is UTC: 14:13:26 +0200 becomes 12:13:26.
    const sys_seconds instant = day + hours{std::stoi(m[5])} + minutes{std::stoi(m[6])} +
                                seconds{std::stoi(m[7])} - offset;
    EXPECT_GE(instant, before) << date;
    EXPECT_LE(instant, after) << date;
    // The weekday belongs to the local day as written, so it is taken from `day` before the
    // offset. Sunday is 0; Monday is 1 and reads three letters from position 3.
    EXPECT_EQ(m[1].str(), std::string("SunMonTueWedThuFriSat").substr(std::chrono::weekday{day}.c_encoding() * 3, 3)) << date;
}

}  // namespace
