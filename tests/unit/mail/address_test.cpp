#include "mail/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row per rule: a text and either the parsed parts or the exact error text.
struct AddressCase {
    const char* name;
    std::string input;
    std::string displayName;  // when accepted
    std::string address;      // when accepted
    std::string error;        // when refused; empty when the text must be accepted

    friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
};

AddressCase Accept(const char* name, std::string input, std::string displayName, std::string address) {
    return {name, std::move(input), std::move(displayName), std::move(address), ""};
}

AddressCase Refuse(const char* name, std::string input, std::string error) {
    return {name, std::move(input), "", "", std::move(error)};
}

class ParseAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(ParseAddressTest, AcceptsOrRefusesWithTheExactText) {
    const AddressCase& c = GetParam();
    const auto result = mail::ParseAddress(c.input);
    if (c.error.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().Message();
        EXPECT_EQ(result->Name, c.displayName);
        EXPECT_EQ(result->Address, c.address);
    } else {
        ASSERT_FALSE(result.has_value()) << "accepted as " << result->Address;
        EXPECT_EQ(result.error().Message(), c.error);
    }
}

const std::string kReplacement = "\xEF\xBF\xBD";
const std::string kMissingAt = "mail: missing '@' or angle-addr";
const std::string kBadComment = "mail: misformatted parenthetical comment";
const std::string kPhrase = "mail: missing word in phrase: ";

INSTANTIATE_TEST_SUITE_P(
    BareAddrSpec, ParseAddressTest,
    testing::Values(
        Accept("Plain", "john@example.com", "", "john@example.com"),
        Accept("LeadingWhiteSpaceSkipped", " \t john@example.com", "", "john@example.com"),
        Accept("WhiteSpaceAfterAt", "john@ \texample.com", "", "john@example.com"),
        Accept("DotAtoms", "first.last@mail.example.com", "", "first.last@mail.example.com"),
        Accept("AtomSpecials", "!#$%&'*+-/=?^_`{|}~@example.com", "", "!#$%&'*+-/=?^_`{|}~@example.com"),
        Accept("NonAsciiAtoms", "jörg@bücher.example", "", "jörg@bücher.example"),
        Accept("QuotedLocalPart", R"("john smith"@example.com)", "", "john smith@example.com"),
        Accept("QuotedLocalPartEscapes", R"("a\"b\\c\ d"@example.com)", "", R"(a"b\c d@example.com)"),
        Accept("DomainLiteralIPv4", "a@[192.0.2.1]", "", "a@[192.0.2.1]"),
        Accept("CommentBecomesName", "john@example.com (John Smith)", "John Smith", "john@example.com"),
        Accept("CommentRightAfterDomain", "john@example.com(John)", "John", "john@example.com"),
        Accept("CommentWhiteSpaceCollapsed", "a@b.c ( \tJohn \t Smith  )", "John Smith", "a@b.c"),
        Accept("CommentNestingAndEscapes", R"(a@b.c (John (the \) man) x))", "John (the ) man) x", "a@b.c"),
        Accept("OnlyFirstCommentNamesFurtherSkipped", "a@b.c \t(one) (two) ", "one", "a@b.c"),
        Accept("LineBreakInCommentPasses", "a@b.c (x\r\ny)", "x\r\ny", "a@b.c"),
        Accept("InvalidUtf8InCommentReplaced", "a@b.c (J\xffrg)", "J" + kReplacement + "rg", "a@b.c"),
        Accept("EncodedWordInComment", "a@b.c (=?utf-8?q?J=C3=B6rg?= Smith)", "Jörg Smith", "a@b.c")),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    NameAndAngleAddr, ParseAddressTest,
    testing::Values(
        Accept("Words", "John Smith <john@example.com>", "John Smith", "john@example.com"),
        Accept("AngleAddrAlone", "<john@example.com>", "", "john@example.com"),
        Accept("NoSpaceBeforeAngle", "John<john@example.com>", "John", "john@example.com"),
        Accept("WhiteSpaceBeforeLocalAndAfterAt", "< john@ example.com>", "", "john@example.com"),
        Accept("DomainLiteralIPv6", "<a@[2001:db8::1]>", "", "a@[2001:db8::1]"),
        Accept("QuotedName", R"("Smith, John" <john@example.com>)", "Smith, John", "john@example.com"),
        Accept("QuotedNameEscapes", R"("a \"b\" \\c" <x@y.z>)", R"(a "b" \c)", "x@y.z"),
        Accept("FullStopsAnywhereInName", "J. R. .Smith. <a@b.c>", "J. R. .Smith.", "a@b.c"),
        Accept("CommentsBetweenWords", "John (x) Smith(y) <a@b.c>", "John Smith", "a@b.c"),
        Accept("TabsBetweenMixedWords", "John\t\"Q\"\tSmith <a@b.c>", "John Q Smith", "a@b.c"),
        Accept("CommentAfterAngleAddr", "John <a@b.c> (home) ", "John", "a@b.c"),
        Accept("NonAsciiName", "Jörg Müller <j@b.c>", "Jörg Müller", "j@b.c")),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    EncodedName, ParseAddressTest,
    testing::Values(
        Accept("QEncoding", "=?utf-8?q?J=C3=B6rg_M?= <a@b.c>", "Jörg M", "a@b.c"),
        Accept("BEncodingCharsetInCapitals", "=?UTF-8?B?SsO2cmc=?= <a@b.c>", "Jörg", "a@b.c"),
        Accept("Latin1", "=?ISO-8859-1?Q?J=F6rg?= <a@b.c>", "Jörg", "a@b.c"),
        Accept("AsciiHighByteReplaced", "=?us-ascii?q?J=F6rg?= <a@b.c>", "J" + kReplacement + "rg", "a@b.c"),
        Accept("InvalidUtf8Replaced", "=?utf-8?q?a=FFb?= <x@y.z>", "a" + kReplacement + "b", "x@y.z"),
        Accept("AdjacentEncodedWordsJoin", "=?utf-8?q?J=C3=B6?= =?utf-8?q?rg?= Smith <a@b.c>", "Jörg Smith", "a@b.c"),
        Accept("PlainWordKeepsSpaces", "=?utf-8?q?a?= b =?utf-8?q?c?= <x@y.z>", "a b c", "x@y.z"),
        Accept("MalformedWordKept", "=?utf-8?x?abc?= <a@b.c>", "=?utf-8?x?abc?=", "a@b.c"),
        Accept("QuotedStringNotDecoded", R"("=?utf-8?q?a?=" <x@y.z>)", "=?utf-8?q?a?=", "x@y.z"),
        Accept("LaterUnknownCharsetEndsName", "John =?koi8-r?q?x?= <a@b.c>", "John", "a@b.c"),
        Refuse("LaterUnknownCharsetThenMoreWords", "John =?koi8-r?q?x?= Smith <a@b.c>", kMissingAt),
        Refuse("UnknownCharsetFirstWord", "=?KOI8-R?q?x?= <a@b.c>", kPhrase + R"(charset not supported: "koi8-r")"),
        Refuse("UnknownCharsetInComment", "a@b.c (x =?KOI8-R?q?x?=)", R"(charset not supported: "koi8-r")")),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Group, ParseAddressTest,
    testing::Values(
        Accept("OneMember", "Team: John <john@example.com>;", "John", "john@example.com"),
        Accept("CommentsAroundBareMember", "Team:(lead) a@b.c (Ann) ; (end)", "Ann", "a@b.c"),
        Accept("AngleAddrMember", "Team:<a@b.c>;", "", "a@b.c"),
        Refuse("EndsAfterColon", "Team: ", "mail: no address"),
        Refuse("EndsAfterComma", "Team: a@b.c,", "mail: no address"),
        Refuse("MemberNotFollowedByCommaOrSemicolon", "Team: a@b.c d@e.f;", "mail: expected comma"),
        Refuse("NoSemicolon", "Team: a@b.c", "mail: expected comma"),
        Refuse("Empty", "Team:;", "mail: empty group"),
        Refuse("EmptyWithComment", "Team: (nobody) ;", "mail: empty group"),
        Refuse("TwoMembers", "Team: a@b.c, d@e.f;", "mail: group with multiple addresses"),
        Refuse("Nested", "Team: Sub: a@b.c;;", kMissingAt),
        Refuse("TextAfterSemicolon", "Team: a@b.c; x", R"(mail: expected single address, got "x")")),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Refused, ParseAddressTest,
    testing::Values(
        Refuse("Empty", "", "mail: no address"),
        Refuse("OnlyWhiteSpace", " \t ", "mail: no address"),
        Refuse("SecondAddressAfterComma", "a@b.c, d@e.f", R"(mail: expected single address, got ", d@e.f")"),
        Refuse("AngleAddrAfterBareAddrSpec", "a@b.c <d@e.f>", R"(mail: expected single address, got "<d@e.f>")"),
        Refuse("WordAfterAngleAddr", "<a@b.c> x\n", R"(mail: expected single address, got "x\n")"),
        Refuse("UnclosedNameComment", "a@b.c (John", kBadComment),
        Refuse("EscapedParenLeavesCommentOpen", R"(a@b.c (x\))", kBadComment),
        Refuse("UnclosedTrailingComment", "<a@b.c> (x (y)", kBadComment),
        Refuse("UnclosedCommentBetweenWords", "John (x <a@b.c>", kBadComment),
        Refuse("BareUserName", "john", kMissingAt),
        Refuse("DottedUserName", "john.smith", kMissingAt),
        Refuse("QuotedSingleWord", R"("john")", kMissingAt),
        Refuse("WhiteSpaceBeforeAt", "john @example.com", kMissingAt),
        Refuse("BadDomainLiteralOutsideAngles", "a@[1.2.3]", kMissingAt),
        Refuse("TwoWordsWithoutAngles", "John Smith", "mail: no angle-addr"),
        Refuse("NameWithCommaWithoutAngles", R"("Smith, John")", "mail: no angle-addr"),
        Refuse("UnclosedAngleAddr", "John <a@b.c", "mail: unclosed angle-addr"),
        Refuse("WhiteSpaceBeforeClosingAngle", "<a@b.c >", "mail: unclosed angle-addr"),
        Refuse("SecondWordInsideAngles", "<a@b.c d>", "mail: unclosed angle-addr"),
        Refuse("NothingAfterOpeningAngle", "John < ", "mail: no addr-spec"),
        Refuse("NoAtInAngles", "<john>", "mail: missing @ in addr-spec"),
        Refuse("WhiteSpaceBeforeAtInAngles", "<john @b.c>", "mail: missing @ in addr-spec"),
        Refuse("NoDomainInAngles", "<john@ ", "mail: no domain in addr-spec"),
        Refuse("EmptyQuotedLocalPart", R"(<""@b.c>)", "mail: empty quoted string in addr-spec"),
        Refuse("UnclosedQuotedLocalPart", R"(<"john@b.c>)", "mail: empty quoted string in addr-spec"),
        Refuse("EmptyAngleBrackets", "<>", "mail: invalid string"),
        Refuse("DomainMissingBeforeClosingAngle", "<a@>", "mail: invalid string"),
        Refuse("LocalPartMissing", "<@b.c>", "mail: invalid string"),
        Refuse("LeadingDot", "<.a@b.c>", "mail: leading dot in atom"),
        Refuse("DoubleDot", "<a..b@c.d>", "mail: double dot in atom"),
        Refuse("TrailingDotInDomain", "<a@b.c.>", "mail: trailing dot in atom"),
        Refuse("InvalidUtf8InAtom", "<a\xff" "b@c.d>", R"(mail: invalid utf-8 in address: "a\xffb@c.d>")"),
        Refuse("InvalidUtf8InFirstNameWord", "J\xffrg <a@b.c>",
               kPhrase + R"(mail: invalid utf-8 in address: "J\xffrg <a@b.c>")"),
        Refuse("UnclosedQuotedName", R"("John <a@b.c>)", kPhrase + "mail: unclosed quoted-string"),
        Refuse("ControlInQuotedName", "\"a\x01\" <x@y.z>", kPhrase + R"(mail: bad character in quoted-string: '\x01')"),
        Refuse("LineBreakInQuotedName", "\"a\rb\" <x@y.z>", kPhrase + R"(mail: bad character in quoted-string: '\r')"),
        Refuse("EscapedDeleteInQuotedName", "\"a\\\x7f\" <x@y.z>",
               kPhrase + R"(mail: bad character in quoted-string: '\x7f')"),
        Refuse("InvalidUtf8InQuotedName", "\"a\xff\" <x@y.z>",
               kPhrase + R"(mail: invalid utf-8 in quoted-string: "\"a\xff\" <x@y.z>")"),
        Refuse("UnclosedDomainLiteral", "<a@[1.2.3.4>", "mail: unclosed domain-literal"),
        Refuse("SpaceInDomainLiteral", "<a@[1.2.3.4 ]>", "mail: bad character in domain-literal: ' '"),
        Refuse("BackslashInDomainLiteral", R"(<a@[1\2]>)", R"(mail: bad character in domain-literal: '\\')"),
        Refuse("InvalidUtf8InDomainLiteral", "<a@[1\xff]>", R"(mail: invalid utf-8 in domain-literal: "\xff]>")"),
        Refuse("DomainLiteralNotAnIP", "<a@[example.com]>",
               R"(mail: invalid IP address in domain-literal: "example.com")"),
        Refuse("DomainLiteralWithTag", "<a@[IPv6:2001:db8::1]>",
               R"(mail: invalid IP address in domain-literal: "IPv6:2001:db8::1")"),
        Refuse("EmptyDomainLiteral", "<a@[]>", R"(mail: invalid IP address in domain-literal: "")"),
        Refuse("LeadingComment", "(c) a@b.c", kPhrase + "mail: invalid string"),
        Refuse("LeadingComma", ",a@b.c", kPhrase + "mail: invalid string")),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
