/*
 * Tests mail::EncodeQuotedPrintable against exact outputs and against a strict decoder written
 * here, so that rows without an exact output are still checked. The decoder reports the first rule
 * an encoding breaks, and a sound encoding must decode to the very text that went in. Input lines
 * end in LF alone, output lines in CR LF.
 */
#include "mail/quoted_printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A reference decoder (RFC 2045, 6.7), strict where an encoder could go wrong: lines end
// in CR LF (the last may end the text instead) and are 7-bit printable, no line may pass 76, "=" must start a soft
// break or a triplet of upper-case hex, and no line may end in a blank.
struct Decoded {
    std::string text;
    std::string fault;  // empty when the encoding is sound
};

Decoded decode(const std::string& encoded) {
    Decoded out;
    std::size_t start = 0;
    while (start < encoded.size()) {
        const std::size_t found = encoded.find("\r\n", start);
        const bool last = found == std::string::npos;
        const std::size_t end = last ? encoded.size() : found;
        const std::string line = encoded.substr(start, end - start);
        // On the last line this goes past the end of the text, which ends the loop.
        start = end + 2;
        if (line.size() > 76) return {out.text, "line of " + std::to_string(line.size())};
        if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) return {out.text, "blank ends a line"};
        bool soft = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            // Bytes from 0x80 up fail one of the two comparisons whether char is signed or not.
            // The mask makes the reported number positive: 0xC3 shows as 195.
            if (c != '\t' && (c < ' ' || c > '~')) return {out.text, "raw byte " + std::to_string(c & 0xFF)};
            if (c != '=') {
                out.text.push_back(c);
                continue;
            }
            // "=" as the last character is a soft break: the next line goes on without a newline
            // in the text.
            if (i + 1 == line.size()) {
                soft = true;
                break;
            }
            // substr stops at the end of the line, so a cut triplet such as "=3" is caught by its
            // size. stoi would take lower-case digits too, hence the check before it.
            const std::string hex = line.substr(i + 1, 2);
            if (hex.size() != 2 || hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
                return {out.text, "bad escape at " + std::to_string(i)};
            }
            out.text.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
            i += 2;
        }
        // A CR LF at the very end still yields its newline, since that line was found with a break
        // and is not the last: "a\r\nb\r\n" gives "a\nb\n".
        if (!soft && !last) out.text.push_back('\n');
    }
    return out;
}

struct QpCase {
    const char* name;
    std::string text;
    std::string encoded;  // empty: only the round trip and the line rules are checked
    friend void PrintTo(const QpCase& c, std::ostream* os) { *os << c.name; }
};

class QuotedPrintableTest : public testing::TestWithParam<QpCase> {};

TEST_P(QuotedPrintableTest, EncodesToSoundLinesThatDecodeToTheText) {
    const QpCase& c = GetParam();
    const std::string encoded = mail::EncodeQuotedPrintable(c.text);
    if (!c.encoded.empty()) {
        EXPECT_EQ(encoded, c.encoded);
    }
    const Decoded decoded = decode(encoded);
    EXPECT_EQ(decoded.fault, "") << encoded;
    EXPECT_EQ(decoded.text, c.text) << encoded;
}

// The longest literal run on a line: column 76 is left for the "=" of a soft break.
const std::string k75(75, 'a');

// After 74 characters "=3D" would reach column 77, so the whole triplet moves to the next line. A
// space in column 75 may stay literal because the "=" of the soft break follows it, while one that
// ends a line or the text becomes "=20". A dot or "From " is escaped at the start of each output
// line, also after a soft break; "Fromage" has no blank after "From" and stays. 160 characters
// split as 75, 75 and 10.
INSTANTIATE_TEST_SUITE_P(
    Texts, QuotedPrintableTest,
    testing::Values(
        QpCase{"Empty", "", ""},
        QpCase{"PlainAsciiUnchanged", "<p>Hello</p>", "<p>Hello</p>"},
        QpCase{"LfBecomesCrLf", "a\nb\n", "a\r\nb\r\n"},
        QpCase{"EqualsSignEscaped", "a=b", "a=3Db"},
        QpCase{"Utf8BytesEscaped", "Grüße 🎉", "Gr=C3=BC=C3=9Fe =F0=9F=8E=89"},
        QpCase{"BareCrEscaped", "a\rb", "a=0Db"},
        QpCase{"CrBeforeLfEscapedAndTheLfBreaks", "a\r\nb", "a=0D\r\nb"},
        QpCase{"NulEscaped", std::string("a\0b", 3), "a=00b"},
        QpCase{"OtherControlsEscapedTabKept", "a\x1b\tb\x7f", "a=1B\tb=7F"},
        QpCase{"TrailingSpaceBeforeBreakEscaped", "a \nb", "a=20\r\nb"},
        QpCase{"TrailingTabAtEndEscaped", "a\t", "a=09"},
        QpCase{"InnerBlanksKept", "a  b", "a  b"},
        QpCase{"LeadingDotEscaped", ".\n..x", "=2E\r\n=2E.x"},
        QpCase{"LeadingFromEscaped", "From here\nFromage", "=46rom here\r\nFromage"},
        QpCase{"SeventyFiveFitOneLine", k75, k75},
        QpCase{"SeventySixTakeASoftBreak", k75 + "b", k75 + "=\r\nb"},
        QpCase{"TripletNotSplitAtTheBreak", std::string(74, 'a') + "=", std::string(74, 'a') + "=\r\n=3D"},
        QpCase{"SpaceBeforeSoftBreakStaysLiteral", std::string(74, 'a') + " bc", std::string(74, 'a') + " =\r\nbc"},
        QpCase{"LongLineOfMultiByteText", std::string(500, '\xC3'), ""},
        QpCase{"TwoThousandCharacterLine", std::string(2000, 'x') + "\n", ""},
        QpCase{"DotAfterSoftBreakEscaped", k75 + ".", k75 + "=\r\n=2E"},
        QpCase{"FromAfterSoftBreakEscaped", k75 + "From x", k75 + "=\r\n=46rom x"},
        QpCase{"TrailingSpaceAfterAFullLineEscaped", k75 + " ", k75 + "=\r\n=20"},
        QpCase{"SpaceEndingALongRunEscaped", "<p>Hello \nworld</p>", "<p>Hello=20\r\nworld</p>"},
        QpCase{"EscapesInsideLongRuns", "abcdefgh=ijklmnop\x7fqrstuvwx\xC3\xA9yz\tend",
               "abcdefgh=3Dijklmnop=7Fqrstuvwx=C3=A9yz\tend"},
        QpCase{"LiteralRunsAcrossSeveralSoftBreaks", std::string(160, 'a'),
               k75 + "=\r\n" + k75 + "=\r\n" + std::string(10, 'a')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
