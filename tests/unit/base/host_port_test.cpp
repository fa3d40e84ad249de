#include "base/host_port.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

using base::PortRule;

struct HostPortCase {
    const char* name;
    std::string text;
    PortRule rule = PortRule::Required;
    std::string host{};
    std::uint16_t port = 0;
    std::string error{};  // empty when the text is read

    friend void PrintTo(const HostPortCase& c, std::ostream* os) { *os << c.name; }
};

class ParseHostPortTest : public testing::TestWithParam<HostPortCase> {};

TEST_P(ParseHostPortTest, ReadsOrRefuses) {
    const HostPortCase& c = GetParam();
    const auto parsed = base::ParseHostPort(c.text, c.rule);
    if (!c.error.empty()) {
        ASSERT_FALSE(parsed.has_value()) << parsed->Host << " " << parsed->Port;
        EXPECT_EQ(parsed.error().Message(), c.error);
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(*parsed, (base::HostPort{c.host, c.port}));
}

constexpr PortRule kOptional = PortRule::Optional;

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseHostPortTest,
    testing::Values(
        HostPortCase{.name = "Name", .text = "smtp.example:587", .host = "smtp.example", .port = 587},
        HostPortCase{.name = "Ipv4", .text = "192.0.2.1:25", .host = "192.0.2.1", .port = 25},
        HostPortCase{.name = "BracketedIpv6", .text = "[2001:db8::1]:25", .host = "2001:db8::1", .port = 25},
        HostPortCase{.name = "EmptyHost", .text = ":25", .host = "", .port = 25},
        HostPortCase{.name = "EmptyBrackets", .text = "[]:25", .host = "", .port = 25},
        HostPortCase{.name = "LowestPort", .text = "mx:1", .host = "mx", .port = 1},
        HostPortCase{.name = "HighestPort", .text = "mx:65535", .host = "mx", .port = 65535},
        HostPortCase{.name = "LeadingZeros", .text = "mx:00025", .host = "mx", .port = 25},
        HostPortCase{.name = "SixDigits", .text = "mx:000025",
                     .error = "port must be a whole number from 1 to 65535, got \"000025\""},
        // A resolver takes a service name, and wraps a number over 65535 (70000 is 4464):
        // the send would go to a port nobody configured.
        HostPortCase{.name = "ServiceName", .text = "mx:submission",
                     .error = "port must be a whole number from 1 to 65535, got \"submission\""},
        HostPortCase{.name = "WrappingPort", .text = "mx:70000",
                     .error = "port must be a whole number from 1 to 65535, got \"70000\""},
        HostPortCase{.name = "JustOverTheHighest", .text = "[::1]:65536",
                     .error = "port must be a whole number from 1 to 65535, got \"65536\""},
        HostPortCase{.name = "LongRunOfDigits", .text = "mx:99999999999999999999",
                     .error = "port must be a whole number from 1 to 65535, got \"99999999999999999999\""},
        HostPortCase{.name = "PortZero", .text = "mx:0", .error = "port must be a whole number from 1 to 65535, got \"0\""},
        HostPortCase{.name = "SignedPort", .text = "mx:+25",
                     .error = "port must be a whole number from 1 to 65535, got \"+25\""},
        HostPortCase{.name = "BlankInPort", .text = "mx: 25",
                     .error = "port must be a whole number from 1 to 65535, got \" 25\""},
        HostPortCase{.name = "EmptyPort", .text = "mx:", .error = "port must be a whole number from 1 to 65535, got \"\""},
        HostPortCase{.name = "BareIpv6", .text = "::1:25", .error = "too many colons in address"},
        HostPortCase{.name = "ColonInBracketedPort", .text = "[::1]:2:5", .error = "too many colons in address"},
        HostPortCase{.name = "NoPort", .text = "mx", .error = "missing port in address"},
        HostPortCase{.name = "NoPortBeforeAStrayBracket", .text = "m]x", .error = "missing port in address"},
        HostPortCase{.name = "BracketsWithoutPort", .text = "[::1]", .error = "missing port in address"},
        HostPortCase{.name = "TextAfterBrackets", .text = "[::1]x:25", .error = "missing port in address"},
        HostPortCase{.name = "UnclosedBracket", .text = "[::1:25", .error = "missing ']' in address"},
        HostPortCase{.name = "StrayBracket", .text = "m]x:25", .error = "unexpected bracket in address"},
        HostPortCase{.name = "BracketInPort", .text = "mx:2]5", .error = "unexpected bracket in address"},
        HostPortCase{.name = "BracketInsideBrackets", .text = "[a[b]:25", .error = "unexpected bracket in address"},
        HostPortCase{.name = "NestedBrackets", .text = "[[::1]]:25", .error = "missing port in address"},
        HostPortCase{.name = "BracketAfterBrackets", .text = "[::1]:2[5", .error = "unexpected bracket in address"},
        // Where the port may be left out, it is 0.
        HostPortCase{.name = "OptionalPortGiven", .text = "mx:25", .rule = kOptional, .host = "mx", .port = 25},
        HostPortCase{.name = "OptionalPortLeftOut", .text = "mx", .rule = kOptional, .host = "mx"},
        HostPortCase{.name = "OptionalPortAfterBrackets", .text = "[::1]", .rule = kOptional, .host = "::1"},
        HostPortCase{.name = "OptionalPortEmpty", .text = "mx:", .rule = kOptional,
                     .error = "port must be a whole number from 1 to 65535, got \"\""},
        HostPortCase{.name = "OptionalPortTextAfterBrackets", .text = "[::1]x", .rule = kOptional,
                     .error = "text after ']' in address"},
        HostPortCase{.name = "OptionalPortBareIpv6", .text = "::1", .rule = kOptional,
                     .error = "too many colons in address"},
        HostPortCase{.name = "OptionalPortStrayBracket", .text = "m]x", .rule = kOptional,
                     .error = "unexpected bracket in address"},
        HostPortCase{.name = "OptionalPortBracketInsideBrackets", .text = "[a[b]", .rule = kOptional,
                     .error = "unexpected bracket in address"}),
    [](const auto& info) { return std::string(info.param.name); });

struct JoinCase {
    const char* name;
    std::string host;
    std::string joined;  // with port 25

    friend void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }
};

class JoinHostPortTest : public testing::TestWithParam<JoinCase> {};

// A joined address reads back as the host and port it was made of.
TEST_P(JoinHostPortTest, BracketsAHostWithAColonAndReadsBack) {
    const JoinCase& c = GetParam();
    const std::string joined = base::JoinHostPort(c.host, "25");
    EXPECT_EQ(joined, c.joined);
    const auto parsed = base::ParseHostPort(joined);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(*parsed, (base::HostPort{c.host, 25}));
}

INSTANTIATE_TEST_SUITE_P(Hosts, JoinHostPortTest,
                         testing::Values(JoinCase{"Name", "smtp.example", "smtp.example:25"},
                                         JoinCase{"Ipv4", "127.0.0.1", "127.0.0.1:25"},
                                         JoinCase{"Ipv6", "2001:db8::25", "[2001:db8::25]:25"},
                                         JoinCase{"Empty", "", ":25"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
