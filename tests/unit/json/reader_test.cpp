/*
 * Drives json::Reader over validated texts and checks what it hands out and where it stands
 * afterwards. A text first passes json::Validate, whose result the reader is built from; the test
 * then enters a container, asks for the next key or element, and reads or skips the value before
 * asking again. Two helpers turn the reader's bool-and-out-parameter calls into optionals, so that
 * a refusal and a value can be compared in one expression. The parameterized part checks the flag
 * that tells whether a raw string can be used without unescaping.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Gives nullopt when NextKey returns false, which happens at the end of the object.
std::optional<json::RawString> nextKey(json::Reader& reader) {
    json::RawString key;
    if (!reader.NextKey(key)) return std::nullopt;
    return key;
}

// Gives nullopt when the value at hand is not a string; the reader then stays where it was.
std::optional<json::RawString> readString(json::Reader& reader) {
    json::RawString string;
    if (!reader.ReadRawString(string)) return std::nullopt;
    return string;
}

// Keeps the text alive beside the reader, as a caller must.
class ReaderTest : public testing::Test {
protected:
    json::Reader Open(std::string text) {
        // Stored before validation, so that the validated result refers to the member and not to
        // the parameter, which dies on return. A second Open in one test would replace the text
        // under the first reader.
        text_ = std::move(text);
        const auto valid = json::Validate(text_);
        EXPECT_TRUE(valid.has_value()) << valid.error().Message();
        return json::Reader(*valid);
    }

private:
    std::string text_;
};

TEST_F(ReaderTest, WalksAnObjectMemberByMember) {
    auto reader = Open(R"( { "a\"b" : "x\\y" , "n": -1.5e3, "t":true, "z" : null } )");
    ASSERT_EQ(reader.Peek(), json::Kind::Object);
    ASSERT_TRUE(reader.EnterObject());

    // Raw strings come back without their quotes but with their escapes untouched. The flag is
    // false here because of the backslash, and true for a key such as n.
    EXPECT_EQ(nextKey(reader), (json::RawString{R"(a\"b)", false}));
    EXPECT_EQ(readString(reader), (json::RawString{R"(x\\y)", false}));
    EXPECT_EQ(nextKey(reader), (json::RawString{"n", true}));
    EXPECT_EQ(reader.Peek(), json::Kind::Number);
    EXPECT_EQ(reader.ReadRawScalar(), "-1.5e3");
    EXPECT_EQ(nextKey(reader), (json::RawString{"t", true}));
    EXPECT_EQ(reader.Peek(), json::Kind::Bool);
    EXPECT_EQ(reader.ReadRawScalar(), "true");
    EXPECT_EQ(nextKey(reader), (json::RawString{"z", true}));
    EXPECT_EQ(reader.Peek(), json::Kind::Null);
    EXPECT_EQ(reader.ReadRawScalar(), "null");
    EXPECT_EQ(nextKey(reader), std::nullopt);
}

TEST_F(ReaderTest, WalksAnArrayElementByElement) {
    auto reader = Open(R"([ "a", 2 ,[ ], {}])");
    ASSERT_TRUE(reader.EnterArray());
    std::vector<json::Kind> kinds;
    while (reader.NextElement()) {
        kinds.push_back(reader.Peek());
        // Peek leaves the value unread, so it has to be passed over before the next element is
        // asked for.
        reader.Skip();
    }
    EXPECT_EQ(kinds, (std::vector{json::Kind::String, json::Kind::Number, json::Kind::Array, json::Kind::Object}));
}

TEST_F(ReaderTest, EmptyContainersEndAtOnce) {
    auto reader = Open(R"([{}, []])");
    ASSERT_TRUE(reader.EnterArray());
    ASSERT_TRUE(reader.NextElement());
    ASSERT_TRUE(reader.EnterObject());
    EXPECT_EQ(nextKey(reader), std::nullopt);
    // The nullopt above also took the closing brace, so this call already speaks for the outer
    // array.
    ASSERT_TRUE(reader.NextElement());
    ASSERT_TRUE(reader.EnterArray());
    // The first false ends the inner array and the second the outer one; there is no separate call
    // for leaving a container.
    EXPECT_FALSE(reader.NextElement());
    EXPECT_FALSE(reader.NextElement());
}

// Brackets and escaped quotes inside strings must not confuse the skip's level count.
TEST_F(ReaderTest, SkipPassesOverNestedValuesWithTrickyStrings) {
    // In the third string an escaped quote precedes the bracket, so the bracket is still text. In
    // the last one the backslash is itself escaped, so the quote after it does close the string.
    auto reader = Open(R"({"skip": {"a": ["]", "}", "\"]", {"b": [[["x\\"]]]}]}, "next": "kept"})");
    ASSERT_TRUE(reader.EnterObject());
    EXPECT_EQ(nextKey(reader), (json::RawString{"skip", true}));
    reader.Skip();
    EXPECT_EQ(nextKey(reader), (json::RawString{"next", true}));
    EXPECT_EQ(readString(reader), (json::RawString{"kept", true}));
    EXPECT_EQ(nextKey(reader), std::nullopt);
}

TEST_F(ReaderTest, SkipPassesOverDeepNesting) {
    // The object adds one level to the 9999 arrays, which makes 10000, the deepest nesting that
    // Validate accepts by default.
    auto reader = Open(R"({"deep": )" + std::string(9999, '[') + std::string(9999, ']') + R"(, "after": 1})");
    ASSERT_TRUE(reader.EnterObject());
    EXPECT_EQ(nextKey(reader), (json::RawString{"deep", true}));
    reader.Skip();
    EXPECT_EQ(nextKey(reader), (json::RawString{"after", true}));
}

TEST_F(ReaderTest, CallsThatDoNotFitTheValueMoveNothing) {
    auto reader = Open(R"(["s", 1])");
    EXPECT_FALSE(reader.EnterObject());
    EXPECT_EQ(readString(reader), std::nullopt);
    EXPECT_EQ(reader.ReadRawScalar(), std::nullopt);
    // Succeeds only if the three refused calls before it left the reader on the opening bracket.
    ASSERT_TRUE(reader.EnterArray());
    ASSERT_TRUE(reader.NextElement());
    // A string is not a scalar to this call, which serves numbers, booleans and null.
    EXPECT_EQ(reader.ReadRawScalar(), std::nullopt);
    EXPECT_FALSE(reader.EnterArray());
    EXPECT_EQ(readString(reader), (json::RawString{"s", true}));
}

struct PlainCase {
    const char* name;
    std::string raw;  // between the quotes
    bool plain;

    friend void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }
};

class ReaderPlainTest : public testing::TestWithParam<PlainCase> {};

// Plain strings are taken without unescaping, so a string wrongly called plain would keep
// its escapes or broken bytes. Lengths reach past one sixteen-byte step of the scan.
TEST_P(ReaderPlainTest, TellsWhetherTheRawTextIsTheText) {
    // The number after the string shows that the reader stopped exactly behind the closing quote.
    const std::string text = "[\"" + GetParam().raw + "\", 1]";
    const auto valid = json::Validate(text);
    ASSERT_TRUE(valid.has_value()) << valid.error().Message();
    json::Reader reader(*valid);
    ASSERT_TRUE(reader.EnterArray());
    ASSERT_TRUE(reader.NextElement());
    EXPECT_EQ(readString(reader), (json::RawString{GetParam().raw, GetParam().plain}));
    ASSERT_TRUE(reader.NextElement());
    EXPECT_EQ(reader.ReadRawScalar(), "1");
}

// Counted from the start of the string, the late cases put the deciding byte at offset 30, 20 or
// 17, all within the second sixteen-byte step. Forty letters make two full steps and a rest of
// eight. The byte 0x7f is the highest that still counts as plain.
INSTANTIATE_TEST_SUITE_P(
    Strings, ReaderPlainTest,
    testing::Values(PlainCase{"Empty", "", true},
                    PlainCase{"Short", "abc", true},
                    PlainCase{"Long", std::string(40, 'a'), true},
                    PlainCase{"DeleteIsAscii", "\x7f", true},
                    PlainCase{"ShortEscape", R"(a\n)", false},
                    PlainCase{"EscapedQuoteLate", std::string(30, 'a') + R"(\")" + "b", false},
                    PlainCase{"NonAsciiFirst", "\xc3\xa9", false},
                    PlainCase{"NonAsciiLate", std::string(20, 'a') + "\xc3\xa9", false},
                    PlainCase{"BrokenByteLate", std::string(17, 'a') + "\xff", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
