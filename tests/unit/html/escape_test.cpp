/*
 * Checks the two HTML escapers, one for text and one for URLs in attributes, and the size bound
 * their writers must keep. Both parameterised suites share EscapeCase and compare exact output
 * bytes. The last test calls the raw writers, which return the end of what they wrote, with every
 * single byte value and some awkward strings.
 */
#include "html/escape.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/quote.hpp"

namespace {

struct EscapeCase {
    const char* name;
    std::string input;
    std::string escaped;

    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

std::string caseName(const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; }

class TextEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(TextEscapeTest, ReplacesTheSevenCharactersOnly) {
    // Text already in the string has to survive: the functions append and do not overwrite.
    std::string out = "kept:";
    html::AppendEscapedText(out, GetParam().input);
    EXPECT_EQ(out, "kept:" + GetParam().escaped);
}

// Quotes and plus become numeric references, &, < and > named ones, and NUL becomes U+FFFD, the
// bytes EF BF BD. The literal is split before "b" because a hex escape takes in all hex digits
// that follow. Invalid UTF-8 passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Characters, TextEscapeTest,
    testing::Values(EscapeCase{"Empty", "", ""},
                    EscapeCase{"Plain", "Ada Lovelace", "Ada Lovelace"},
                    EscapeCase{"Nul", std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
                    EscapeCase{"QuotationMark", "say \"hi\"", "say &#34;hi&#34;"},
                    EscapeCase{"Ampersand", "R&D", "R&amp;D"},
                    EscapeCase{"Apostrophe", "O'Brien", "O&#39;Brien"},
                    EscapeCase{"Plus", "a+b", "a&#43;b"},
                    EscapeCase{"AngleBrackets", "<b>Ada</b>", "&lt;b&gt;Ada&lt;/b&gt;"},
                    EscapeCase{"AllSevenInARow", std::string("\0\"&'+<>", 7),
                               "\xEF\xBF\xBD&#34;&amp;&#39;&#43;&lt;&gt;"},
                    EscapeCase{"OtherControlsKept", "\t\n\r\x01\x7f", "\t\n\r\x01\x7f"},
                    EscapeCase{"NonAsciiKept", "Zoë 日本 😀", "Zoë 日本 😀"},
                    EscapeCase{"InvalidUtf8Kept", "a\xff\xc0", "a\xff\xc0"},
                    EscapeCase{"OtherPunctuationKept", "=`/\\%#;:", "=`/\\%#;:"}),
    caseName);

class UrlAttributeEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(UrlAttributeEscapeTest, FiltersNormalisesAndEscapes) {
    std::string out = "kept:";
    html::AppendEscapedUrlAttribute(out, GetParam().input);
    EXPECT_EQ(out, "kept:" + GetParam().escaped);
}

const std::string kRejected(html::kRejectedUrl);

// What stands before the first colon counts as the scheme, unless a slash comes earlier, as in
// "/path/x:y". http, https and mailto pass, in any mix of case where tested. A leading space
// belongs to the scheme and so spoils it, and an empty scheme is rejected too.
INSTANTIATE_TEST_SUITE_P(
    SchemeFilter, UrlAttributeEscapeTest,
    testing::Values(EscapeCase{"Empty", "", ""},
                    EscapeCase{"Https", "https://a.example/x", "https://a.example/x"},
                    EscapeCase{"HttpsMixedCase", "HtTpS://a.example", "HtTpS://a.example"},
                    EscapeCase{"HttpUpperCase", "HTTP://a.example", "HTTP://a.example"},
                    EscapeCase{"Mailto", "mailto:ada@example.com", "mailto:ada@example.com"},
                    EscapeCase{"Javascript", "javascript:alert(1)", kRejected},
                    EscapeCase{"JavascriptUpperCase", "JAVASCRIPT:alert(1)", kRejected},
                    EscapeCase{"Data", "data:text/html,<b>", kRejected},
                    EscapeCase{"Ftp", "ftp://files.example", kRejected},
                    EscapeCase{"Tel", "tel:+123", kRejected},
                    EscapeCase{"SpaceBeforeScheme", " https://a.example", kRejected},
                    EscapeCase{"EmptyScheme", ":x", kRejected},
                    EscapeCase{"NoColon", "confirm?t=1", "confirm?t=1"},
                    EscapeCase{"SlashBeforeColon", "/path/x:y", "/path/x:y"},
                    EscapeCase{"FragmentOnly", "#top", "#top"}),
    caseName);

// Works byte by byte: "é" is two bytes and gives %c3%a9. A percent sign is kept if two hex digits
// follow, otherwise it becomes %25, so "/%4" turns into "/%254" while "/%25" stays. & and + are
// legal in a URL and get HTML references instead.
INSTANTIATE_TEST_SUITE_P(
    Normalisation, UrlAttributeEscapeTest,
    testing::Values(EscapeCase{"UnreservedAndReservedKept", "aZ09-._~!#$*,/:;=?@[]", "aZ09-._~!#$*,/:;=?@[]"},
                    EscapeCase{"AmpersandAndPlusBecomeReferences", "/c?a=1&b=2+3", "/c?a=1&amp;b=2&#43;3"},
                    EscapeCase{"Space", "/a b", "/a%20b"},
                    EscapeCase{"Quotes", "/\"'", "/%22%27"},
                    EscapeCase{"Brackets", "/()<>{}", "/%28%29%3c%3e%7b%7d"},
                    EscapeCase{"BackslashCaretBacktickPipe", "/\\^`|", "/%5c%5e%60%7c"},
                    EscapeCase{"Controls", std::string("/\0\t\x7f", 4), "/%00%09%7f"},
                    EscapeCase{"NonAsciiLowerCaseHex", "/é", "/%c3%a9"},
                    EscapeCase{"ExistingEscapesKept", "/%20%2F%aB", "/%20%2F%aB"},
                    EscapeCase{"PercentWithoutHex", "/100%", "/100%25"},
                    EscapeCase{"PercentWithOneHexDigit", "/%4", "/%254"},
                    EscapeCase{"PercentWithNonHex", "/%zz", "/%25zz"},
                    EscapeCase{"AlreadyEscapedPercentNotDoubled", "/%25", "/%25"}),
    caseName);

// Renderers give a writer room for EscapedSizeBound(value) bytes and no more, so a writer
// that went past it would overrun their buffer.
TEST(EscapedSizeBoundTest, NoWriterGoesPastIt) {
    // Short rejected values such as ":" matter because the replacement URL can be longer than the
    // input. The 1000 quotation marks test growth: five bytes each as text, 5000 in all.
    std::vector<std::string> values = {"", "a:", ":", "%", "%%%", "&&&&", "javascript:", std::string(1000, '"')};
    for (int byte = 0; byte < 256; ++byte) {
        values.emplace_back(1, static_cast<char>(byte));
        values.emplace_back(3, static_cast<char>(byte));
    }
    for (const std::string& value : values) {
        std::string buffer(value.size() * 8 + 64, '\x7f');  // room to see an overrun
        // The buffer can be reused for the second writer, since just the end positions are
        // compared.
        const char* textEnd = html::WriteEscapedText(buffer.data(), value);
        const char* urlEnd = html::WriteEscapedUrlAttribute(buffer.data(), value);
        EXPECT_LE(textEnd - buffer.data(), static_cast<std::ptrdiff_t>(html::EscapedSizeBound(value))) << base::Quote(value);
        EXPECT_LE(urlEnd - buffer.data(), static_cast<std::ptrdiff_t>(html::EscapedSizeBound(value))) << base::Quote(value);
    }
}

}  // namespace
