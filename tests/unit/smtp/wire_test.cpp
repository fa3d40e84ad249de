// Extensions, command lines, PLAIN and the server address: the small pieces of wire text.
#include <gtest/gtest.h>

#include <ostream>

#include "smtp/commands.hpp"
#include "smtp/extensions.hpp"
#include "smtp/plain_auth.hpp"
#include "smtp/server_address.hpp"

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

struct AddressCase {
    const char* name;
    std::string address;
    std::string host;
    std::string port;
    std::string error;  // empty when the address splits
    friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
};

class SplitHostPortTest : public testing::TestWithParam<AddressCase> {};

TEST_P(SplitHostPortTest, Splits) {
    const AddressCase& c = GetParam();
    const auto split = smtp::SplitHostPort(c.address);
    if (!c.error.empty()) {
        ASSERT_FALSE(split.has_value());
        EXPECT_EQ(split.error().Message(), c.error);
        return;
    }
    ASSERT_TRUE(split.has_value()) << split.error().Message();
    EXPECT_EQ(split->Host, c.host);
    EXPECT_EQ(split->Port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SplitHostPortTest,
    testing::Values(
        AddressCase{"Name", "smtp.example:587", "smtp.example", "587", ""},
        AddressCase{"BracketedIpv6", "[::1]:25", "::1", "25", ""},
        AddressCase{"EmptyHost", ":25", "", "25", ""},
        AddressCase{"HighestPort", "mx:65535", "mx", "65535", ""},
        AddressCase{"LeadingZeros", "mx:00025", "mx", "00025", ""},
        // A resolver takes a service name, and wraps a number over 65535 (70000 is 4464):
        // the send would go to a port nobody configured.
        AddressCase{"ServiceName", "localhost:submission", "", "",
                    "address \"localhost:submission\": port must be a whole number from 1 to 65535, got \"submission\""},
        AddressCase{"WrappingPort", "mx:70000", "", "",
                    "address \"mx:70000\": port must be a whole number from 1 to 65535, got \"70000\""},
        AddressCase{"BracketedWrappingPort", "[::1]:65536", "", "",
                    "address \"[::1]:65536\": port must be a whole number from 1 to 65535, got \"65536\""},
        AddressCase{"PortZero", "mx:0", "", "", "address \"mx:0\": port must be a whole number from 1 to 65535, got \"0\""},
        AddressCase{"SignedPort", "mx:+25", "", "",
                    "address \"mx:+25\": port must be a whole number from 1 to 65535, got \"+25\""},
        AddressCase{"SpaceInPort", "mx: 25", "", "",
                    "address \"mx: 25\": port must be a whole number from 1 to 65535, got \" 25\""},
        AddressCase{"EmptyPort", "mx:", "", "", "address \"mx:\": port must be a whole number from 1 to 65535, got \"\""},
        AddressCase{"BareIpv6", "::1:25", "", "", "address \"::1:25\": too many colons in address"},
        AddressCase{"NoPort", "mx", "", "", "address \"mx\": missing port in address"},
        AddressCase{"BracketsWithoutPort", "[::1]", "", "", "address \"[::1]\": missing port in address"},
        AddressCase{"UnclosedBracket", "[::1:25", "", "", "address \"[::1:25\": missing ']' in address"},
        AddressCase{"StrayBracket", "m]x:25", "", "", "address \"m]x:25\": unexpected bracket in address"}),
    [](const auto& info) { return std::string(info.param.name); });

// A configured host, the server's name the client checks it by, and the address it joins.
struct HostCase {
    const char* name;
    std::string host;
    std::string serverName;
    std::string address;  // with port 25
    friend void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
};

class ServerNameTest : public testing::TestWithParam<HostCase> {};

TEST_P(ServerNameTest, NamesAndJoins) {
    const HostCase& c = GetParam();
    const std::string_view name = smtp::ServerName(c.host);
    EXPECT_EQ(name, c.serverName);
    const std::string address = smtp::JoinHostPort(name, "25");
    EXPECT_EQ(address, c.address);
    const auto split = smtp::SplitHostPort(address);
    ASSERT_TRUE(split.has_value()) << split.error().Message();
    EXPECT_EQ(split->Host, c.serverName);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ServerNameTest,
    testing::Values(HostCase{"Name", "smtp.example", "smtp.example", "smtp.example:25"},
                    HostCase{"Ipv4", "127.0.0.1", "127.0.0.1", "127.0.0.1:25"},
                    HostCase{"BracketedIpv6", "[::1]", "::1", "[::1]:25"},
                    HostCase{"BareIpv6", "::1", "::1", "[::1]:25"},
                    HostCase{"FullIpv6", "2001:db8::25", "2001:db8::25", "[2001:db8::25]:25"},
                    HostCase{"EmptyBrackets", "[]", "", ":25"},
                    HostCase{"Empty", "", "", ":25"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
