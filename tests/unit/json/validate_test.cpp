/*
 * Checks which texts json::Validate accepts and what it says about those it refuses. Two tables
 * feed one parameterized test: accepted texts must come back unchanged, refused ones must give a
 * message containing the expected part. Separate tests cover what a table shows badly: the nesting
 * limit, the matching of closers at great depth, and texts cut off at every length.
 */
#include "json/validate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SyntaxCase {
    const char* name;
    // A std::string and not a C string, since some cases hold a NUL byte that must reach the
    // validator.
    std::string text;
    // Empty for a text that must pass; otherwise a part of the error message.
    std::string errorPart;

    friend void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }
};

class ValidateTest : public testing::TestWithParam<SyntaxCase> {};

TEST_P(ValidateTest, GivesTheVerdict) {
    const auto& c = GetParam();
    const auto result = json::Validate(c.text);
    if (c.errorPart.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().Message();
        // The result covers the whole input, including whitespace around the value.
        EXPECT_EQ(result->Text(), c.text);
    } else {
        ASSERT_FALSE(result.has_value()) << "accepted";
        // Only a part is compared, so a case can pin the offset, the unexpected character, the
        // expectation or several of these, and leave the rest of the wording open.
        EXPECT_NE(result.error().Message().find(c.errorPart), std::string::npos) << result.error().Message();
    }
}

// Acceptance is a matter of grammar alone. Numbers far beyond the range of a double pass, as do
// repeated keys. Lone surrogate escapes and broken UTF-8 inside strings pass too; repairing them
// falls to unescaping.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ValidateTest,
    testing::Values(
        SyntaxCase{"Object", R"({"a":1})", ""},
        SyntaxCase{"EmptyObjectAndArray", R"([{},[],{"":[]}])", ""},
        SyntaxCase{"TopLevelScalars", R"("s")", ""},
        SyntaxCase{"Zero", "0", ""},
        SyntaxCase{"NegativeZero", "-0", ""},
        SyntaxCase{"FractionAndExponent", "-12.5e-3", ""},
        SyntaxCase{"UpperExponentWithPlus", "1E+2", ""},
        SyntaxCase{"ExponentAfterZero", "0e0", ""},
        SyntaxCase{"HugeExponent", "1e400", ""},
        SyntaxCase{"HugeInteger", std::string(400, '9'), ""},
        SyntaxCase{"Literals", "[true,false,null]", ""},
        SyntaxCase{"WhitespaceAround", " \t\r\n{}\n\t ", ""},
        SyntaxCase{"WhitespaceInside", "{ \"a\" :\n[ 1 , 2 ]\t}", ""},
        SyntaxCase{"EveryEscape", R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\u00C9")", ""},
        SyntaxCase{"LoneSurrogateEscape", R"("\uDC00\uD800")", ""},
        SyntaxCase{"BrokenUtf8InString", "\"\xff\xc0\xaf\xed\xa0\x80\"", ""},
        SyntaxCase{"DeleteInString", "\"\x7f\"", ""},
        SyntaxCase{"BracketsInsideString", R"(["]}{["])", ""},
        SyntaxCase{"DuplicateKeys", R"({"a":1,"a":2})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Offsets count bytes from zero and name the first byte that cannot continue the text. In 01 the
// zero is already a complete number, so the 1 at offset 1 is refused where the end was expected;
// in fakse the k at offset 2 is the first wrong letter. A well-formed character is reported whole,
// as with the byte order mark, whereas a stray byte is shown in hex. Expectations depend on
// position: right after an opening brace a key or the closing brace may follow, but after a comma
// only a key.
INSTANTIATE_TEST_SUITE_P(
    Refused, ValidateTest,
    testing::Values(
        SyntaxCase{"Empty", "", "syntax error: unexpected end of input, expecting a value"},
        SyntaxCase{"WhitespaceOnly", " \r\n\t", "unexpected end of input, expecting a value"},
        SyntaxCase{"ByteOrderMark", "\xEF\xBB\xBF{}", "at offset 0: unexpected '\\ufeff', expecting a value"},
        SyntaxCase{"SecondObject", "{}{}", "at offset 2: unexpected '{', expecting end of input"},
        SyntaxCase{"SecondValueAfterWhitespace", "1 2", "at offset 2: unexpected '2'"},
        SyntaxCase{"TrailingText", "{} x", "at offset 3: unexpected 'x'"},
        SyntaxCase{"TrailingNul", std::string("{}\0", 3), "at offset 2: unexpected '\\x00'"},
        SyntaxCase{"FormFeedIsNotWhitespace", "\f{}", "unexpected '\\f', expecting a value"},
        SyntaxCase{"NoBreakSpaceIsNotWhitespace", "\xc2\xa0{}", "unexpected '\\u00a0'"},
        SyntaxCase{"StrayByte", "\xff", "unexpected byte 0xff, expecting a value"},
        SyntaxCase{"LeadingZero", "01", "at offset 1: unexpected '1', expecting end of input"},
        SyntaxCase{"PlusSign", "+1", "unexpected '+', expecting a value"},
        SyntaxCase{"LeadingDot", ".5", "unexpected '.', expecting a value"},
        SyntaxCase{"TrailingDot", "1.", "end of input, expecting a digit after the decimal point"},
        SyntaxCase{"DotThenExponent", "1.e5", "unexpected 'e', expecting a digit after the decimal point"},
        SyntaxCase{"EmptyExponent", "1e", "end of input, expecting a digit of the exponent"},
        SyntaxCase{"SignOnlyExponent", "1e+", "end of input, expecting a digit of the exponent"},
        SyntaxCase{"MinusAlone", "-", "end of input, expecting a digit"},
        SyntaxCase{"MinusLetter", "-a", "unexpected 'a', expecting a digit"},
        SyntaxCase{"HexNumber", "0x10", "unexpected 'x'"},
        SyntaxCase{"NotANumber", "NaN", "unexpected 'N', expecting a value"},
        SyntaxCase{"Infinity", "-Infinity", "unexpected 'I', expecting a digit"},
        SyntaxCase{"SingleQuotes", "'a'", "unexpected '\\'', expecting a value"},
        SyntaxCase{"CapitalTrue", "True", "unexpected 'T'"},
        SyntaxCase{"MisspeltLiteral", "nul", "end of input, expecting the literal null"},
        SyntaxCase{"WrongLetterInLiteral", "fakse", "at offset 2: unexpected 'k', expecting the literal false"},
        SyntaxCase{"UnclosedString", R"("abc)", "end of input, expecting '\"' to close the string"},
        SyntaxCase{"RawTab", "\"a\tb\"", "at offset 2: unexpected '\\t', expecting an escape sequence"},
        SyntaxCase{"RawLineFeed", "\"a\nb\"", "unexpected '\\n'"},
        SyntaxCase{"RawNul", std::string("\"\0\"", 3), "unexpected '\\x00'"},
        SyntaxCase{"UnknownEscape", R"("\x")", "unexpected 'x', expecting one of"},
        SyntaxCase{"CapitalUEscape", R"("\U0041")", "unexpected 'U', expecting one of"},
        SyntaxCase{"ShortUnicodeEscape", R"("\u12")", "unexpected '\"', expecting a hexadecimal digit"},
        SyntaxCase{"BackslashAtEnd", R"("\)", "end of input, expecting an escape character"},
        SyntaxCase{"TrailingCommaInArray", "[1,]", "unexpected ']', expecting a value"},
        SyntaxCase{"TrailingCommaInObject", R"({"a":1,})", "unexpected '}', expecting a string key"},
        SyntaxCase{"LeadingComma", "[,1]", "unexpected ',', expecting a value"},
        SyntaxCase{"MissingColon", R"({"a" 1})", "unexpected '1', expecting ':' after an object key"},
        SyntaxCase{"UnquotedKey", "{a:1}", "unexpected 'a', expecting a string key or '}'"},
        SyntaxCase{"NumberKey", "{1:1}", "unexpected '1', expecting a string key or '}'"},
        SyntaxCase{"MissingValue", R"({"a":})", "unexpected '}', expecting a value"},
        SyntaxCase{"MissingCommaInArray", "[1 2]", "unexpected '2', expecting ',' or ']' after an array element"},
        SyntaxCase{"ArrayClosedAsObject", R"([1})", "unexpected '}', expecting ',' or ']'"},
        SyntaxCase{"ObjectClosedAsArray", R"({"a":1])", "unexpected ']', expecting ',' or '}' after an object member"},
        SyntaxCase{"UnclosedArray", "[1", "end of input, expecting ',' or ']'"},
        SyntaxCase{"Comment", "{} // note", "unexpected '/'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives depth openers followed by as many closers, so depth 2 with square brackets is [[]].
std::string nested(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(ValidateDepthTest, AllowsExactlyTheLimit) {
    EXPECT_TRUE(json::Validate(nested(json::kMaxDepth, '[', ']')).has_value());
    const auto deeper = json::Validate(nested(json::kMaxDepth + 1, '[', ']'));
    ASSERT_FALSE(deeper.has_value());
    // The openers take offsets 0 to 10000. The first 10000 of them fill the allowed levels, so the
    // one at offset 10000 is refused.
    EXPECT_EQ(deeper.error().Message(), "syntax error at offset 10000: nesting deeper than 10000 levels");
}

TEST(ValidateDepthTest, CountsObjectsAndArraysAlike) {
    std::string text;
    // Each round opens an object and an array inside it, so three rounds make six levels: a limit
    // of 6 passes and 5 fails. Counting only one kind of container would give 3 and let both pass.
    for (int i = 0; i < 3; ++i) text += R"({"a":[)";
    text += "1";
    for (int i = 0; i < 3; ++i) text += "]}";
    EXPECT_TRUE(json::Validate(text, 6).has_value());
    EXPECT_FALSE(json::Validate(text, 5).has_value());
}

// The stack spills from its inline part to the heap and back; closers must still match
// the opener of their own level on both sides of that boundary.
TEST(ValidateDepthTest, MatchesClosersAcrossTheInlineBoundary) {
    std::string good;
    // Even levels are objects and odd ones arrays, so neighbouring levels never share a closer and
    // a mix-up by one level shows.
    for (int i = 0; i < 100; ++i) good += i % 2 ? "[" : R"({"k":)";
    // Closers run from the innermost level outwards, hence the loop counts down. Level 99 is odd,
    // so the first closer is a square bracket.
    for (int i = 99; i >= 0; --i) good += i % 2 ? "]" : "}";
    EXPECT_TRUE(json::Validate(good).has_value());

    std::string deepSwapped = good;
    // Every closer is one byte, so the last 100 bytes are the closers and this is the one for the
    // innermost level.
    const std::size_t firstCloser = good.size() - 100;
    ASSERT_EQ(deepSwapped[firstCloser], ']');
    deepSwapped[firstCloser] = '}';
    // Fails at the deepest level, where the stack is at its fullest.
    EXPECT_FALSE(json::Validate(deepSwapped).has_value());

    std::string shallowSwapped = good;
    ASSERT_EQ(shallowSwapped.back(), '}');
    // The last byte closes level 0, which is checked after the other 99 levels have been popped.
    shallowSwapped.back() = ']';
    EXPECT_FALSE(json::Validate(shallowSwapped).has_value());
}

TEST(ValidateDepthTest, RefusesAMillionOpenersWithoutExhaustingTheStack) {
    // Nothing is closed, so the text is also cut short. The message must name the depth all the
    // same, since the limit is reached at the opener with offset 10000, long before the end.
    const auto result = json::Validate(std::string(1'000'000, '['));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().Message().find("nesting deeper than 10000 levels"), std::string::npos);
}

// Every proper prefix of an object is cut short; each must be refused as such, and reading
// must stop at the end of the text however the prefix ends.
TEST(ValidateTruncationTest, RefusesEveryProperPrefix) {
    // Holds a signed number with fraction and exponent, short and unicode escapes, the three
    // literals and empty containers, so that prefixes end inside every kind of token. The last
    // byte closes the outer object, which keeps any shorter prefix from being complete.
    const std::string text = R"({"a" : [1, -2.5e+3, "x\"\u00e9\\", true, false, null, {}], "b":{"c":[]}})";
    ASSERT_TRUE(json::Validate(text).has_value());
    for (std::size_t length = 0; length < text.size(); ++length) {
        // The view is followed by the rest of the text and not by a NUL, so the validator has only
        // the length to tell it where to stop.
        const auto result = json::Validate(std::string_view(text).substr(0, length));
        ASSERT_FALSE(result.has_value()) << "prefix of " << length << " bytes";
        EXPECT_NE(result.error().Message().find("unexpected end of input"), std::string::npos)
            << length << ": " << result.error().Message();
    }
}

}  // namespace
