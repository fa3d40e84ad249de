#include "mail/mailbox.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mail/address.hpp"

namespace {

// A text as a publisher or an operator writes it, and what the envelope must carry of it.
struct MailboxCase {
    const char* name;
    std::string text;
    std::string envelope;
    friend void PrintTo(const MailboxCase& c, std::ostream* os) { *os << c.name; }
};

class EnvelopeMailboxTest : public testing::TestWithParam<MailboxCase> {};

TEST_P(EnvelopeMailboxTest, CarriesTheAddrSpecAlone) {
    const auto parsed = mail::ParseAddress(GetParam().text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(mail::EnvelopeMailbox(parsed->Address), GetParam().envelope);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EnvelopeMailboxTest,
    testing::Values(
        MailboxCase{"Bare", "ada@example.com", "ada@example.com"},
        MailboxCase{"DisplayName", "Ada Lovelace <ada@example.com>", "ada@example.com"},
        MailboxCase{"QuotedDisplayName", R"("Lovelace, Ada" <ada@example.com>)", "ada@example.com"},
        MailboxCase{"TrailingComment", "ada@example.com (Ada)", "ada@example.com"},
        MailboxCase{"GroupOfOne", "Team: Ada <ada@example.com>;", "ada@example.com"},
        MailboxCase{"NonAscii", "Jörg <jörg@bücher.example>", "jörg@bücher.example"},
        MailboxCase{"QuotedDotAtomNeedsNoQuotes", R"("ada.l"@example.com)", "ada.l@example.com"},
        MailboxCase{"QuotedWithSpaceStaysQuoted", R"(<"ada lovelace"@example.com>)", R"("ada lovelace"@example.com)"},
        MailboxCase{"QuotedWithSpecials", R"("a\"b\\c@d"@example.com)", R"("a\"b\\c@d"@example.com)"},
        MailboxCase{"QuotedLeadingDot", R"(".ada"@example.com)", R"(".ada"@example.com)"},
        MailboxCase{"QuotedDoubleDot", R"("a..b"@example.com)", R"("a..b"@example.com)"},
        MailboxCase{"IPv4Literal", "a@[192.0.2.1]", "a@[192.0.2.1]"},
        MailboxCase{"IPv6LiteralGetsItsTag", "Ada <a@[2001:db8::1]>", "a@[IPv6:2001:db8::1]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
