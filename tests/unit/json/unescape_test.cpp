/*
 * Checks how raw JSON string contents are decoded and how broken input is repaired. Each row runs
 * twice, once through json::Unescape and once through json::AppendUnescaped onto existing text.
 * Whatever the input, the result must be valid UTF-8, with U+FFFD standing where something could
 * not be decoded.
 */
#include "json/unescape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace {

struct UnescapeCase {
    const char* name;
    // The contents between the quotes, with escapes still in place.
    std::string raw;
    std::string text;

    friend void PrintTo(const UnescapeCase& c, std::ostream* os) { *os << c.name; }
};

class UnescapeTest : public testing::TestWithParam<UnescapeCase> {};

TEST_P(UnescapeTest, DecodesAndRepairs) {
    const auto& c = GetParam();
    const std::string text = json::Unescape(c.raw);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(base::utf8::IsValid(text));
}

TEST_P(UnescapeTest, AppendsAfterWhatIsThere) {
    // The prefix shows that appending neither clears nor overwrites the target.
    std::string out = "x";
    json::AppendUnescaped(out, GetParam().raw);
    EXPECT_EQ(out, "x" + GetParam().text);
}

// A macro because only literals join with their neighbours at compile time; this is U+FFFD in
// UTF-8.
#define FFFD "\xEF\xBF\xBD"

INSTANTIATE_TEST_SUITE_P(
    Strings, UnescapeTest,
    testing::Values(
        UnescapeCase{"Empty", "", ""},
        UnescapeCase{"Plain", "hello world", "hello world"},
        UnescapeCase{"SimpleEscapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        UnescapeCase{"UnicodeEscapeEitherCase", R"(\u00e9\u00C9)", "éÉ"},
        UnescapeCase{"NulEscape", R"(a\u0000b)", std::string("a\0b", 3)},
        UnescapeCase{"ThreeByteEscape", R"(\u20AC)", "€"},
        UnescapeCase{"SurrogatePair", R"(\uD83D\uDE00)", "😀"},
        UnescapeCase{"LoneHighSurrogate", R"(\uD83Dx)", FFFD "x"},
        UnescapeCase{"LoneLowSurrogate", R"(\uDE00)", FFFD},
        UnescapeCase{"LowThenHigh", R"(\uDE00\uD83D)", FFFD FFFD},
        UnescapeCase{"HighThenOrdinaryEscape", R"(\uD83D\u0041)", FFFD "A"},
        UnescapeCase{"HighHighLow", R"(\uD83D\uD83D\uDE00)", FFFD "😀"},
        UnescapeCase{"HighThenSimpleEscape", R"(\uD83D\n)", FFFD "\n"},
        UnescapeCase{"ValidMultibyteKept", "Grüße ★ 😀", "Grüße ★ 😀"},
        UnescapeCase{"ReplacementCharacterKept", FFFD, FFFD},
        UnescapeCase{"InvalidByte", "a\xff" "b", "a" FFFD "b"},
        UnescapeCase{"TruncatedSequenceEachByte", "\xe2\x82", FFFD FFFD},
        UnescapeCase{"OverlongEachByte", "\xc0\xaf", FFFD FFFD},
        UnescapeCase{"EncodedSurrogateEachByte", "\xed\xa0\x80", FFFD FFFD FFFD},
        UnescapeCase{"AboveUnicodeRange", "\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},
        UnescapeCase{"BrokenByteBeforeEscape", "\xff\\n", FFFD "\n"},
        // Not from a validated text, but the output must still be UTF-8.
        UnescapeCase{"BackslashAtEnd", "a\\", "a" FFFD},
        UnescapeCase{"UnknownEscape", R"(\x)", FFFD},
        UnescapeCase{"ShortUnicodeEscape", R"(\u12)", FFFD "12"}),
    [](const auto& info) { return std::string(info.param.name); });

#undef FFFD

}  // namespace
