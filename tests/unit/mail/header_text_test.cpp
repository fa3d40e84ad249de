/*
 * Tests how header field values are written: folded, 7-bit, and with encoded words where plain
 * text will not do. Most rows give no exact value, so the tests rest on two independent helpers:
 * one checks the line rules, the other reads the value back as a mail reader would, and the result
 * must equal the input. The reader relies on mail::DecodeWord, so a fault there shows up here as
 * well.
 */
#include "mail/header_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mail/encoded_word.hpp"

namespace {

// What a reader of the field gets back: the value unfolded (each CR LF removed) and its
// encoded words decoded, the blanks between two encoded words dropped (RFC 2047, 6.2).
std::string readBack(const std::string& value) {
    std::string unfolded;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // At the last character compare sees one character only and cannot match, so nothing is
        // read past the end. Only the CR LF goes; the blank after a fold belongs to the text and
        // stays.
        if (value.compare(i, 2, "\r\n") == 0) {
            ++i;
            continue;
        }
        unfolded.push_back(value[i]);
    }
    std::string text;
    // Blanks are held back until the next token is known, because that token decides whether they
    // count.
    std::string pendingBlanks;
    bool lastEncoded = false;
    std::size_t i = 0;
    while (i < unfolded.size()) {
        std::size_t end = i;
        const bool blank = unfolded[i] == ' ' || unfolded[i] == '\t';
        while (end < unfolded.size() && ((unfolded[end] == ' ' || unfolded[end] == '\t') == blank)) ++end;
        const std::string token = unfolded.substr(i, end - i);
        i = end;
        if (blank) {
            pendingBlanks = token;
            continue;
        }
        // A word that fails to decode, such as one in an unsupported charset, is kept as plain
        // text.
        const auto word = mail::DecodeWord(token);
        const bool encoded = word.has_value() && word->Encoded;
        // Between "=?UTF-8?Q?a?=" and "=?UTF-8?Q?b?=" the blank is dropped and the text is "ab";
        // between an encoded word and a plain one it stays. An encoder must therefore put a real
        // blank inside one of the encoded words.
        if (!(encoded && lastEncoded)) text.append(pendingBlanks);
        pendingBlanks.clear();
        text.append(encoded ? word->Text : token);
        lastEncoded = encoded;
    }
    // Blanks at the very end have no token after them to release them.
    return text.append(pendingBlanks);
}

// The line rules: 7-bit, no bare CR or LF, folds only before a blank, no line of blanks
// alone, no encoded word over 75, and every line within `limit` ("Name: " counted).
std::string faultOf(std::string_view name, const std::string& value, std::size_t limit) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = value.find("\r\n", start)) != std::string::npos; start = at + 2) {
        lines.push_back(value.substr(start, at - start));
    }
    // The rest after the last CR LF is pushed even when empty, so lines[0] exists for an empty
    // value too.
    lines.push_back(value.substr(start));
    lines[0].insert(0, std::string(name) + ": ");
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (line.size() > limit) return "line " + std::to_string(n) + " of " + std::to_string(line.size());
        if (n > 0 && (line.empty() || (line[0] != ' ' && line[0] != '\t'))) return "fold not before a blank";
        if (n > 0 && line.find_first_not_of(" \t") == std::string::npos) return "line of blanks";
        for (char c : line) {
            // The value was split at each CR LF pair, so a CR or LF still found here stands alone.
            if (c == '\r' || c == '\n' || c == '\0' || static_cast<unsigned char>(c) >= 0x80) return "raw byte";
        }
    }
    for (std::size_t at = 0; (at = value.find("=?", at)) != std::string::npos;) {
        // The closing mark is looked for only after the "?" that ends the charset and the "?" that
        // ends the encoding. In "=?UTF-8?Q?=3D?=" those are at 7 and 9, so the search starts at
        // 10; started earlier, it would take the "?=" at 9, where the text begins, for the end.
        const std::size_t end = value.find("?=", value.find('?', value.find('?', at + 2) + 1) + 1);
        if (end == std::string::npos) break;
        if (end + 2 - at > mail::kEncodedWordMax) return "encoded word of " + std::to_string(end + 2 - at);
        at = end + 2;
    }
    return "";
}

struct TextCase {
    const char* name;
    std::string text;
    std::string value;  // the exact value; empty: only the rules and the read-back are checked
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class UnstructuredValueTest : public testing::TestWithParam<TextCase> {};

TEST_P(UnstructuredValueTest, FoldedSevenBitAndReadBackAsTheText) {
    const TextCase& c = GetParam();
    const std::string value = mail::UnstructuredValue("Subject", c.text);
    if (!c.value.empty()) {
        EXPECT_EQ(value, c.value);
    }
    // The rules and the read-back are needed together: a value can be well folded and still have
    // lost text, or decode correctly from lines that are too long.
    EXPECT_EQ(faultOf("Subject", value, mail::kHeaderLineGoal), "") << value;
    EXPECT_EQ(readBack(value), c.text) << value;
}

std::string words(int count, std::string_view word) {
    std::string text;
    for (int i = 0; i < count; ++i) text.append(i ? " " : "").append(word);
    return text;
}

// In "a für über b" the two non-ASCII words share one encoded word, with "_" for the blank that a
// reader would otherwise drop. The 300 x's offer no blank to fold at, so even plain ASCII has to
// be encoded in pieces. Text that looks like an encoded word is encoded as well, or a reader would
// decode it. The NUL row passes a length, since a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Subjects, UnstructuredValueTest,
    testing::Values(
        TextCase{"AsciiUnchanged", "Confirm your address", "Confirm your address"},
        TextCase{"Empty", "", ""},
        TextCase{"NonAsciiWordAloneEncodedInQ", "Bestätige deine Adresse", "=?UTF-8?Q?Best=C3=A4tige?= deine Adresse"},
        TextCase{"LatinWordInQ", "Grüße", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?="},
        TextCase{"CjkInB", "確認", "=?UTF-8?B?56K66KqN?="},
        TextCase{"NeighboursShareAWord", "a für über b", "a =?UTF-8?Q?f=C3=BCr_=C3=BCber?= b"},
        TextCase{"CjkAndEmoji", "確認してください 🎉 Velmora", ""},
        TextCase{"LongAsciiFoldedAtBlanks", words(30, "confirm"), ""},
        TextCase{"LongNonAsciiCutBetweenCharacters", words(40, "Bestätigung"), ""},
        TextCase{"ThousandsOfCharacters", std::string(1000, 'x') + words(500, "ü"), ""},
        TextCase{"OverlongAsciiWordEncodedInPieces", std::string(300, 'x'), ""},
        TextCase{"NulEncoded", std::string("a\0b", 3), "=?UTF-8?Q?a=00b?="},
        TextCase{"ControlCharactersEncoded", "a\x1b[31m b\x7f", ""},
        TextCase{"EncodedWordLookalikeEncoded", "=?utf-8?q?x?= ok", "=?UTF-8?Q?=3D=3Futf-8=3Fq=3Fx=3F=3D?= ok"},
        TextCase{"LeadingAndTrailingBlanksKept", "  hi there ", ""},
        TextCase{"RunOfBlanksKept", "a   b\tc", ""},
        TextCase{"OnlyBlanks", "   ", ""},
        TextCase{"UnderscoreAndQuestionMarkInQ", "ü_?=", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct MailboxCase {
    const char* name;
    std::string displayName;
    std::string addrSpec;
    std::string value;  // empty: the rules and the read-back only
    friend void PrintTo(const MailboxCase& c, std::ostream* os) { *os << c.name; }
};

class MailboxValueTest : public testing::TestWithParam<MailboxCase> {};

TEST_P(MailboxValueTest, NameEncodedWhereItMustBeAndTheAddressUnchanged) {
    const MailboxCase& c = GetParam();
    const std::string value = mail::MailboxValue("To", c.displayName, c.addrSpec);
    if (!c.value.empty()) {
        EXPECT_EQ(value, c.value);
    }
    // The address is never cut or encoded: only its line may pass 78, and never 998.
    std::string namePart = value.substr(0, value.rfind('<'));
    while (namePart.ends_with(' ') || namePart.ends_with("\r\n")) namePart.resize(namePart.size() - (namePart.back() == ' ' ? 1 : 2));
    // The name is checked without the blanks or fold before "<", which would count as a line of
    // blanks. With no "<" in the value, rfind gives npos and the whole value is checked.
    EXPECT_EQ(faultOf("To", namePart, mail::kHeaderLineGoal), "") << value;
    const bool asciiAddress = std::all_of(c.addrSpec.begin(), c.addrSpec.end(), [](char ch) { return ch > 0; });
    // An address with non-ASCII characters is kept raw, and faultOf would report those bytes, so
    // only ASCII addresses get the whole-value check.
    if (asciiAddress) {
        EXPECT_EQ(faultOf("To", value, mail::kHeaderLineMax), "") << value;
    }
    const std::string angle = "<" + c.addrSpec + ">";
    ASSERT_TRUE(value.ends_with(angle) || value == c.addrSpec) << value;
    if (!c.displayName.empty()) {
        EXPECT_EQ(readBack(value.substr(0, value.size() - angle.size() - 1)), c.displayName);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mailboxes, MailboxValueTest,
    testing::Values(
        MailboxCase{"NoNameIsTheAddressAlone", "", "ann@y.test", "ann@y.test"},
        MailboxCase{"AtomsStayAsTheyAre", "Ann Lee", "ann@y.test", "Ann Lee <ann@y.test>"},
        MailboxCase{"NonAsciiName", "Jürgen Müller", "j@y.test", "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <j@y.test>"},
        MailboxCase{"SpecialsEncoded", "Lee, Ann (Ü)", "ann@y.test", ""},
        MailboxCase{"NonAsciiAddressKeptRaw", "Jürgen", "jürgen@lernende.test", ""},
        MailboxCase{"LongNameFolded", words(40, "Müller"), "ann@y.test", ""},
        MailboxCase{"LongAddressOnItsOwnLine", words(8, "Ann"), std::string(64, 'a') + "@" + std::string(180, 'b') + ".test", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The field name counts towards the line: "To: " and 74 characters make 78, which fits, and 75
// make 79, which does not.
TEST(FitsAsWritten, PrintableAsciiOnOneLineOnly) {
    EXPECT_TRUE(mail::FitsAsWritten("To", "\"Lee, Ann\" <ann@y.test>"));
    EXPECT_TRUE(mail::FitsAsWritten("To", std::string(74, 'a')));
    EXPECT_FALSE(mail::FitsAsWritten("To", std::string(75, 'a')));
    EXPECT_FALSE(mail::FitsAsWritten("To", "Jürgen <j@y.test>"));
    EXPECT_FALSE(mail::FitsAsWritten("To", std::string("a@b (\0)", 7)));
}

}  // namespace
