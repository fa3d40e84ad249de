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

struct CodePointCase {
    const char* name;
    char32_t codePoint;
    std::string quoted;

    friend void PrintTo(const CodePointCase& c, std::ostream* os) { *os << c.name; }
};

class QuoteCodePointTest : public testing::TestWithParam<CodePointCase> {};

TEST_P(QuoteCodePointTest, QuotesLikeACharacterLiteral) {
    EXPECT_EQ(base::QuoteCodePoint(GetParam().codePoint), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(CodePoints, QuoteCodePointTest,
                         testing::Values(CodePointCase{"Letter", U'a', "'a'"},
                                         CodePointCase{"Apostrophe", U'\'', R"('\'')"},
                                         CodePointCase{"DoubleQuoteUnescaped", U'"', R"('"')"},
                                         CodePointCase{"Backslash", U'\\', R"('\\')"},
                                         CodePointCase{"LineFeed", U'\n', R"('\n')"},
                                         CodePointCase{"Nul", U'\0', R"('\x00')"},
                                         CodePointCase{"Delete", 0x7F, R"('\x7f')"},
                                         CodePointCase{"Umlaut", U'ü', "'ü'"},
                                         CodePointCase{"LineSeparator", 0x2028, R"('\u2028')"},
                                         CodePointCase{"Surrogate", 0xD800, "'\xef\xbf\xbd'"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Request text shown unquoted in a log line: only what could break the line or reach the
// terminal as a control sequence is escaped, the way Quote escapes it.
struct EscapeCase {
    const char* name;
    std::string input;
    std::string escaped;

    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class EscapeControlsTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControlsTest, EscapesOnlyControlsAndInvalidBytes) {
    EXPECT_EQ(base::EscapeControls(GetParam().input), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeControlsTest,
    testing::Values(
        EscapeCase{"Empty", "", ""},
        EscapeCase{"AddressUnchanged", "Ada Lovelace <ada@example.com>", "Ada Lovelace <ada@example.com>"},
        EscapeCase{"QuotesAndBackslashesUnchanged", R"("a\b" 'c')", R"("a\b" 'c')"},
        EscapeCase{"NonAsciiUnchanged", "Grüße ★ 日本 😀 \xef\xbf\xbd", "Grüße ★ 日本 😀 \xef\xbf\xbd"},
        // Printable for the terminal or not, these are valid UTF-8 and not C0 controls.
        EscapeCase{"C1AndFormatCharactersUnchanged", "\xc2\x85\xe2\x80\xae", "\xc2\x85\xe2\x80\xae"},
        EscapeCase{"ForgedLogLine", "x\n2026/12/16 10:00:00 Email sent successfully to admin@example.com",
                   R"(x\n2026/12/16 10:00:00 Email sent successfully to admin@example.com)"},
        EscapeCase{"CarriageReturnOverwritingTheLine", "a@b.c\rEmail sent", R"(a@b.c\rEmail sent)"},
        EscapeCase{"AnsiColour", "\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
        EscapeCase{"NamedControls", "\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
        EscapeCase{"NulAndDelete", std::string("a\0b\x7f", 4), R"(a\x00b\x7f)"},
        EscapeCase{"InvalidBytes", "\xff\xc0\xaf", R"(\xff\xc0\xaf)"},
        EscapeCase{"TruncatedSequenceAtTheEnd", "ok\xe2\x82", R"(ok\xe2\x82)"},
        EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Request text in a log line or an error: at most 256 bytes of it, never a character
// split, then its whole length; escaped or quoted as the line needs.
struct CutCase {
    const char* name;
    std::string input;
    std::string cut;
    std::string shown;
    std::string quoted;

    friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
};

class RequestTextTest : public testing::TestWithParam<CutCase> {};

TEST_P(RequestTextTest, ShowsAtMostItsFirstBytesAndItsLength) {
    const CutCase& c = GetParam();
    EXPECT_EQ(base::CutRequestText(c.input), c.cut);
    EXPECT_EQ(base::ShowRequestText(c.input), c.shown);
    EXPECT_EQ(base::QuoteRequestText(c.input), c.quoted);
}

const std::string k256(256, 'a');

INSTANTIATE_TEST_SUITE_P(
    Texts, RequestTextTest,
    testing::Values(
        CutCase{"ShortUnchanged", "ada@example.com", "ada@example.com", "ada@example.com", R"("ada@example.com")"},
        CutCase{"ExactlyTheLimitUnchanged", k256, k256, k256, '"' + k256 + '"'},
        CutCase{"OneByteOver", k256 + "b", k256 + "... (257 bytes)", k256 + "... (257 bytes)",
                '"' + k256 + "\"... (257 bytes)"},
        CutCase{"LongCountsEveryByte", std::string(100012, 'x'), std::string(256, 'x') + "... (100012 bytes)",
                std::string(256, 'x') + "... (100012 bytes)", '"' + std::string(256, 'x') + "\"... (100012 bytes)"},
        // A two-byte character across the limit is left out whole.
        CutCase{"CharacterAcrossTheLimitLeftOut", std::string(255, 'a') + "\xc3\xbc" + "z",
                std::string(255, 'a') + "... (258 bytes)", std::string(255, 'a') + "... (258 bytes)",
                '"' + std::string(255, 'a') + "\"... (258 bytes)"},
        // The limit counts the request's bytes, before escaping.
        CutCase{"EscapedAfterTheCut", std::string(300, '\n'), std::string(256, '\n') + "... (300 bytes)",
                [] { std::string s; for (int i = 0; i < 256; ++i) s += "\\n"; return s + "... (300 bytes)"; }(),
                [] { std::string s = "\""; for (int i = 0; i < 256; ++i) s += "\\n"; return s + "\"... (300 bytes)"; }()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
