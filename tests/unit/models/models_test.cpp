#include "models/models.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace {

using models::EmailRequest;
using namespace std::chrono;

EmailRequest record(const std::function<void(EmailRequest&)>& fill) {
    EmailRequest request;
    fill(request);
    return request;
}

struct DecodeCase {
    const char* name;
    std::string body;
    // The record a body that decodes gives; nullopt when it must fail.
    std::optional<EmailRequest> decoded;
    // For a failure, words that the message must hold, in this order.
    std::vector<std::string> errorWords;

    friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

DecodeCase accepts(const char* name, std::string body, EmailRequest decoded) {
    return DecodeCase{name, std::move(body), std::move(decoded), {}};
}

DecodeCase refuses(const char* name, std::string body, std::vector<std::string> errorWords) {
    return DecodeCase{name, std::move(body), std::nullopt, std::move(errorWords)};
}

class DecodeEmailRequestTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeEmailRequestTest, GivesRecordOrError) {
    const auto& c = GetParam();
    EmailRequest request;
    const base::Status status = models::DecodeEmailRequest(c.body, request);
    if (c.decoded) {
        ASSERT_TRUE(status.has_value()) << status.error().Message();
        EXPECT_EQ(request, *c.decoded);
        return;
    }
    ASSERT_FALSE(status.has_value()) << "decoded";
    const std::string& message = status.error().Message();
    std::size_t from = 0;
    for (const std::string& word : c.errorWords) {
        const std::size_t at = message.find(word, from);
        ASSERT_NE(at, std::string::npos) << "'" << word << "' missing from: " << message;
        from = at + word.size();
    }
}

const std::string kFullBody = R"({
  "to": "ada@example.com",
  "subject": "Confirm your e-mail",
  "timestamp": "2024-05-06T07:08:09.5+02:00",
  "from": "noreply@velmora.example",
  "senderName": "Velmora",
  "firstName": "Ada",
  "lastName": "Lovelace",
  "userName": "ada",
  "email": "ada@example.com",
  "userType": "student",
  "confirmationLink": "https://velmora.example/confirm?t=abc",
  "templateType": "email_confirmation"
}
)";

const EmailRequest kFullRecord = record([](EmailRequest& r) {
    r.To = "ada@example.com";
    r.Subject = "Confirm your e-mail";
    r.Timestamp = models::DateTime{sys_days(2024y / 5 / 6) + 5h + 8min + 9s, 500ms, 120min};
    r.From = "noreply@velmora.example";
    r.SenderName = "Velmora";
    r.FirstName = "Ada";
    r.LastName = "Lovelace";
    r.UserName = "ada";
    r.Email = "ada@example.com";
    r.UserType = "student";
    r.ConfirmationLink = "https://velmora.example/confirm?t=abc";
    r.TemplateType = "email_confirmation";
});

EmailRequest to(std::string value) {
    return record([&](EmailRequest& r) { r.To = std::move(value); });
}

// An unknown key holding arrays nested inside the top-level object, `depth` levels in all.
std::string deepUnknown(std::size_t depth) {
    return R"({"extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + R"(,"to":"a"})";
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, DecodeEmailRequestTest,
    testing::Values(
        accepts("EveryField", kFullBody, kFullRecord),
        accepts("EmptyObject", "{}", EmailRequest{}),
        accepts("TopLevelNull", " null\n", EmailRequest{}),
        accepts("TrailingWhitespace", "{\"to\":\"a\"}\r\n\t ", to("a")),
        accepts("UpperCaseKey", R"({"TO":"a"})", to("a")),
        accepts("LowerCaseKey", R"({"templatetype":"t"})", record([](auto& r) { r.TemplateType = "t"; })),
        accepts("KelvinSignKey", "{\"confirmationLin\u212A\":\"l\"}", record([](auto& r) { r.ConfirmationLink = "l"; })),
        accepts("EscapedKelvinSignKey", R"({"CONFIRMATIONLIN\u212a":"l"})", record([](auto& r) { r.ConfirmationLink = "l"; })),
        accepts("LongSKey", R"({"\u017Fubject":"s"})", record([](auto& r) { r.Subject = "s"; })),
        accepts("EscapedKey", R"({"t\u006F":"a"})", to("a")),
        accepts("KeyWithUnderscoreIsUnknown", R"({"template_type":"t"})", EmailRequest{}),
        accepts("UnknownKeysOfEveryKind",
                R"({"x":{"to":5,"a":[1,{"b":null}]},"y":[true,"]"],"z":1e400,"to":"a","w":false})", to("a")),
        accepts("UnknownKeyNestedToTheLimit", deepUnknown(10000), to("a")),
        accepts("NullLeavesFieldEmpty", R"({"to":null})", EmailRequest{}),
        accepts("NullKeepsEarlierValue", R"({"to":"a","to":null})", to("a")),
        accepts("LaterValueWins", R"({"to":"a","TO":"b"})", to("b")),
        accepts("ValueAfterNullWins", R"({"to":null,"to":"b"})", to("b")),
        accepts("EscapesDecoded", R"({"to":"a\"b\\c\/d\n\u00e9"})", to("a\"b\\c/d\né")),
        accepts("SurrogatePairJoined", R"({"to":"\uD83D\uDE00"})", to("😀")),
        accepts("LoneSurrogateRepaired", R"({"to":"\uD800x"})", to("\uFFFDx")),
        accepts("InvalidByteRepaired", "{\"to\":\"a\xff" "b\"}", to("a\uFFFDb")),
        accepts("TimestampNull", R"({"timestamp":null})", EmailRequest{}),
        accepts("TimestampNullKeepsEarlier", R"({"timestamp":"2024-01-02T03:04:05Z","timestamp":null})",
                record([](auto& r) { r.Timestamp = models::DateTime{sys_days(2024y / 1 / 2) + 3h + 4min + 5s, 0ns, 0min}; })),
        accepts("TimestampUpperCaseKey", R"({"TIMESTAMP":"2024-01-02T03:04:05-01:00"})",
                record([](auto& r) { r.Timestamp = models::DateTime{sys_days(2024y / 1 / 2) + 4h + 4min + 5s, 0ns, -60min}; }))),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Refused, DecodeEmailRequestTest,
    testing::Values(
        refuses("EmptyBody", "", {"syntax error", "end of input"}),
        refuses("WhitespaceBody", " \n", {"syntax error", "end of input"}),
        refuses("ByteOrderMark", "\xEF\xBB\xBF{}", {"syntax error", "offset 0", "\\ufeff"}),
        refuses("SecondObject", "{}{}", {"syntax error", "offset 2", "'{'"}),
        refuses("TextAfterObject", "{} ok", {"syntax error", "'o'"}),
        refuses("RawTabInString", "{\"to\":\"a\tb\"}", {"syntax error", "'\\t'"}),
        refuses("RawLineFeedInString", "{\"to\":\"a\nb\"}", {"syntax error", "'\\n'"}),
        refuses("UnknownKeyNestedTooDeep", deepUnknown(10001), {"syntax error", "nesting deeper than 10000 levels"}),
        refuses("TopLevelArray", "[]", {"array", "EmailRequest", "object"}),
        refuses("TopLevelString", R"("to")", {"string", "EmailRequest", "object"}),
        refuses("TopLevelNumber", "42", {"number", "EmailRequest", "object"}),
        refuses("TopLevelBool", "true", {"bool", "EmailRequest", "object"}),
        refuses("NumberForText", R"({"to":1})", {"number", "EmailRequest.to", "string"}),
        refuses("BoolForText", R"({"subject":false})", {"bool", "EmailRequest.subject", "string"}),
        refuses("ObjectForText", R"({"email":{}})", {"object", "EmailRequest.email", "string"}),
        refuses("ArrayForText", R"({"firstName":["Ada"]})", {"array", "EmailRequest.firstName", "string"}),
        refuses("TypeErrorNamesTheFieldKeyNotTheWrittenKey", R"({"TEMPLATETYPE":1})", {"EmailRequest.templateType"}),
        refuses("TypeErrorEvenWhenALaterValueIsGood", R"({"to":1,"to":"a"})", {"number", "EmailRequest.to"}),
        refuses("FirstTypeErrorReported", R"({"subject":"s","to":[],"email":1})", {"array", "EmailRequest.to"}),
        refuses("SyntaxBeforeType", R"({"to":1,})", {"syntax error"}),
        refuses("SyntaxBeforeTimestamp", R"({"timestamp":"x"} x)", {"syntax error"}),
        refuses("TimestampBeforeEarlierTypeError", R"({"to":1,"timestamp":"x"})", {"invalid timestamp \"x\""}),
        refuses("TimestampStopsBeforeLaterTypeError", R"({"timestamp":"x","to":1})", {"invalid timestamp \"x\""}),
        refuses("TimestampEmpty", R"({"timestamp":""})", {"invalid timestamp \"\"", "not an RFC 3339 date-time"}),
        refuses("TimestampDateAlone", R"({"timestamp":"2024-01-02"})", {"invalid timestamp \"2024-01-02\""}),
        refuses("TimestampWithoutZone", R"({"timestamp":"2024-01-02T03:04:05"})", {"invalid timestamp"}),
        refuses("TimestampSpaceForT", R"({"timestamp":"2024-01-02 03:04:05Z"})", {"invalid timestamp"}),
        refuses("TimestampDayOutOfRange", R"({"timestamp":"2023-02-29T03:04:05Z"})", {"invalid timestamp", "day out of range"}),
        refuses("TimestampEscapeNotDecoded", R"({"timestamp":"2024-01-02T03:04:05\u005A"})",
                {"invalid timestamp \"2024-01-02T03:04:05\\\\u005A\""}),
        refuses("TimestampNumber", R"({"timestamp":1704164645})", {"invalid timestamp", "number"}),
        refuses("TimestampObject", R"({"timestamp":{}})", {"invalid timestamp", "object"})),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeEmailRequestUtf8Test, EveryTextIsValidUtf8WhateverTheBytes) {
    std::string body = R"({"to":")";
    for (int byte = 0x80; byte <= 0xFF; ++byte) body.push_back(static_cast<char>(byte));
    body += R"(\uDBFF\uD800"})";
    EmailRequest request;
    ASSERT_TRUE(models::DecodeEmailRequest(body, request).has_value());
    EXPECT_TRUE(base::utf8::IsValid(request.To));
    EXPECT_EQ(request.To.size(), (0x80 + 2) * 3) << "one U+FFFD per broken byte and per lone surrogate";
}

}  // namespace
