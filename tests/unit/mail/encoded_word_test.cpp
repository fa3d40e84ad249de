#include "mail/encoded_word.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The decoding rules that the address table does not reach: what makes a word
// well-formed, and the B and Q details.
struct WordCase {
    const char* name;
    std::string word;
    std::string text;  // the decoded text, or the word itself when it is plain text
    bool encoded;
    std::string error;  // non-empty when decoding must fail

    friend void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }
};

WordCase Decoded(const char* name, std::string word, std::string text) {
    return {name, std::move(word), std::move(text), true, ""};
}

// Not an encoded word: it must come back as it is.
WordCase Plain(const char* name, std::string word) {
    std::string text = word;
    return {name, std::move(word), std::move(text), false, ""};
}

class DecodeWordTest : public testing::TestWithParam<WordCase> {};

TEST_P(DecodeWordTest, DecodesOrKeepsTheWord) {
    const WordCase& c = GetParam();
    const auto result = mail::DecodeWord(c.word);
    if (!c.error.empty()) {
        ASSERT_FALSE(result.has_value()) << "decoded as " << result->Text;
        EXPECT_EQ(result.error().Message(), c.error);
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(result->Text, c.text);
    EXPECT_EQ(result->Encoded, c.encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Words, DecodeWordTest,
    testing::Values(
        Decoded("QUnderscoreIsSpace", "=?utf-8?q?a_b?=", "a b"),
        Decoded("QLowerCaseHex", "=?utf-8?Q?caf=c3=a9?=", "café"),
        Decoded("QEscapedUnderscoreAndEquals", "=?utf-8?q?=5F=3D?=", "_="),
        Decoded("BPadded", "=?utf-8?b?Y2Fmw6k=?=", "café"),
        Decoded("BNoPaddingNeeded", "=?utf-8?B?YWJj?=", "abc"),
        Decoded("EmptyText", R"(=?utf-8?q??=)", ""),
        Decoded("CharsetNameAnyCase", "=?Us-AsCiI?q?ok?=", "ok"),
        Decoded("Latin1AllHighBytes", "=?iso-8859-1?b?4P8=?=", "àÿ"),
        Plain("NotEncoded", "hello"),
        Plain("ShorterThanAnyWord", "=?a?q?="),
        Plain("NoClosingMark", "=?utf-8?q?abc"),
        Plain("QuestionMarkInText", "=?utf-8?q?a?b?="),
        Plain("EmptyCharset", R"(=??q?abc?=)"),
        Plain("TwoLetterEncoding", "=?utf-8?qq?abc?="),
        Plain("UnknownEncoding", "=?utf-8?x?abc?="),
        Plain("QTruncatedEscape", "=?utf-8?q?a=4?="),
        Plain("QBadHex", "=?utf-8?q?=ZZ?="),
        Plain("QRawNonAscii", "=?utf-8?q?caf\xc3\xa9?="),
        Plain("BMissingPadding", "=?utf-8?b?Y2Fmw6k?="),
        Plain("BBadCharacter", "=?utf-8?b?Y2*m?="),
        Plain("BThreePadCharacters", "=?utf-8?b?Y===?="),
        Plain("UnknownCharsetButMalformed", "=?koi8-r?q?=ZZ?="),
        WordCase{"UnknownCharsetInLowerCase", "=?KOI8-R?q?abc?=", "", true, R"(charset not supported: "koi8-r")"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
