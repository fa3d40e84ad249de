// Extensions, command lines and PLAIN: the small pieces of wire text.
#include <gtest/gtest.h>

#include <ostream>

#include "smtp/commands.hpp"
#include "smtp/extensions.hpp"
#include "smtp/plain_auth.hpp"

namespace {

TEST(Extensions, KeywordsAreTheFirstWordOfEachLineAfterTheFirst) {
    using smtp::Extension;
    const auto ext = smtp::Extensions::FromEhloReply({250, "mx greets localhost\nSTARTTLS\nAUTH LOGIN PLAIN\n8BITMIME"});
    EXPECT_TRUE(ext.Has(Extension::StartTls));
    EXPECT_TRUE(ext.Has(Extension::Auth));
    EXPECT_TRUE(ext.Has(Extension::EightBitMime));
    EXPECT_FALSE(ext.Has(Extension::SmtpUtf8));
    // A keyword among the parameters, or one that merely begins like a known one, is none.
    const auto other = smtp::Extensions::FromEhloReply({250, "mx\nX-AUTH STARTTLS\nSMTPUTF8X\nAUTHX PLAIN"});
    EXPECT_FALSE(other.Has(Extension::StartTls));
    EXPECT_FALSE(other.Has(Extension::SmtpUtf8));
    EXPECT_FALSE(other.Has(Extension::Auth));
}

TEST(Extensions, KeywordsAreCaseSensitive) {
    using smtp::Extension;
    const auto ext = smtp::Extensions::FromEhloReply({250, "mx\nstarttls\nauth plain\nSmtpUtf8"});
    EXPECT_FALSE(ext.Has(Extension::StartTls));
    EXPECT_FALSE(ext.Has(Extension::Auth));
    EXPECT_FALSE(ext.Has(Extension::SmtpUtf8));
}

TEST(Extensions, SingleLineReplyOffersNothing) {
    EXPECT_FALSE(smtp::Extensions::FromEhloReply({250, "AUTH PLAIN"}).Has(smtp::Extension::Auth));
}

TEST(Commands, MailAsksForSmtpUtf8OnlyWhenTold) {
    // The message is 7-bit: BODY=8BITMIME is never asked for, whatever the server offers.
    EXPECT_EQ(smtp::MailCommand("a@b.test", false), "MAIL FROM:<a@b.test>\r\n");
    EXPECT_EQ(smtp::MailCommand("jürgen@b.test", true), "MAIL FROM:<jürgen@b.test> SMTPUTF8\r\n");
}

TEST(Commands, OnlyNonAsciiAddressesNeedSmtpUtf8) {
    EXPECT_FALSE(smtp::NeedsSmtpUtf8("\"ann lee\"@b.test"));
    EXPECT_FALSE(smtp::NeedsSmtpUtf8(""));
    EXPECT_TRUE(smtp::NeedsSmtpUtf8("jürgen@lernende.test"));
    EXPECT_TRUE(smtp::NeedsSmtpUtf8("ann@bücher.test"));
}

TEST(Commands, RecipientAndHelloLines) {
    EXPECT_EQ(smtp::RcptCommand("Ann <ann@b.test>"), "RCPT TO:<Ann <ann@b.test>>\r\n");
    EXPECT_EQ(smtp::HelloCommand("EHLO", "localhost"), "EHLO localhost\r\n");
}

TEST(Commands, LineBreaks) {
    EXPECT_TRUE(smtp::ContainsLineBreak("a\rb"));
    EXPECT_TRUE(smtp::ContainsLineBreak("a\nb"));
    EXPECT_FALSE(smtp::ContainsLineBreak("a b\t"));
}

struct Base64Case {
    const char* name;
    std::string bytes;
    std::string encoded;
    friend void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }
};

class Base64Test : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, StandardAlphabetWithPadding) { EXPECT_EQ(smtp::Base64Encode(GetParam().bytes), GetParam().encoded); }

// RFC 4648 section 10, plus the bytes that select the last two alphabet characters.
INSTANTIATE_TEST_SUITE_P(Vectors, Base64Test,
                         testing::Values(Base64Case{"Empty", "", ""}, Base64Case{"One", "f", "Zg=="},
                                         Base64Case{"Two", "fo", "Zm8="}, Base64Case{"Three", "foo", "Zm9v"},
                                         Base64Case{"Six", "foobar", "Zm9vYmFy"},
                                         Base64Case{"HighBytes", "\xfb\xff\xbf", "+/+/"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlainAuth, InitialResponseAndCommand) {
    EXPECT_EQ(smtp::PlainInitialResponse({"", "user", "pass", "h"}), "AHVzZXIAcGFzcw==");
    // Empty credentials still make a response: the two NUL bytes alone.
    EXPECT_EQ(smtp::AuthPlainCommand({"", "", "", "h"}), "AUTH PLAIN AAA=\r\n");
}

TEST(PlainAuth, OnlyLoopbackNamesCountAsLocal) {
    for (const char* name : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(smtp::IsLocalhost(name)) << name;
    for (const char* name : {"LOCALHOST", "127.0.0.2", "[::1]", "localhost.", "mx.example"}) {
        EXPECT_FALSE(smtp::IsLocalhost(name)) << name;
    }
}

}  // namespace
