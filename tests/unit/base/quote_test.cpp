#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
    const char* name;
    std::string input;
    std::string quoted;

    friend void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotesLikeALiteral) { EXPECT_EQ(base::Quote(GetParam().input), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteTest,
    testing::Values(
        QuoteCase{"Empty", "", R"("")"},
        QuoteCase{"Plain", "a b,c", R"("a b,c")"},
        QuoteCase{"QuoteAndBackslash", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        QuoteCase{"ApostropheKept", "it's", R"("it's")"},
        QuoteCase{"NamedControls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"OtherControls", std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
        QuoteCase{"InvalidByte", "a\xff", R"("a\xff")"},
        QuoteCase{"TruncatedSequence", "\xe2\x82", R"("\xe2\x82")"},
        QuoteCase{"Overlong", "\xc0\xaf", R"("\xc0\xaf")"},
        QuoteCase{"EncodedSurrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"PrintableNonAscii", "Grüße ★ 日本 😀", R"("Grüße ★ 日本 😀")"},
        QuoteCase{"C1Control", "\xc2\x85", R"("\u0085")"},
        QuoteCase{"NoBreakSpace", "\xc2\xa0", R"("\u00a0")"},
        QuoteCase{"SoftHyphen", "\xc2\xad", R"("\u00ad")"},
        QuoteCase{"ZeroWidthSpace", "\xe2\x80\x8b", R"("\u200b")"},
        QuoteCase{"ByteOrderMark", "\xef\xbb\xbf", R"("\ufeff")"},
        QuoteCase{"ReplacementCharacterItself", "\xef\xbf\xbd", R"("�")"},
        QuoteCase{"PrivateUsePlane", "\xf3\xb0\x80\x80", R"("\U000f0000")"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RuneCase {
    const char* name;
    char32_t rune;
    std::string quoted;

    friend void PrintTo(const RuneCase& c, std::ostream* os) { *os << c.name; }
};

class QuoteRuneTest : public testing::TestWithParam<RuneCase> {};

TEST_P(QuoteRuneTest, QuotesLikeACharacterLiteral) {
    EXPECT_EQ(base::QuoteRune(GetParam().rune), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(Runes, QuoteRuneTest,
                         testing::Values(RuneCase{"Letter", U'a', "'a'"},
                                         RuneCase{"Apostrophe", U'\'', R"('\'')"},
                                         RuneCase{"DoubleQuoteUnescaped", U'"', R"('"')"},
                                         RuneCase{"Backslash", U'\\', R"('\\')"},
                                         RuneCase{"LineFeed", U'\n', R"('\n')"},
                                         RuneCase{"Nul", U'\0', R"('\x00')"},
                                         RuneCase{"Delete", 0x7F, R"('\x7f')"},
                                         RuneCase{"Umlaut", U'ü', "'ü'"},
                                         RuneCase{"LineSeparator", 0x2028, R"('\u2028')"},
                                         RuneCase{"Surrogate", 0xD800, "'\xef\xbf\xbd'"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
