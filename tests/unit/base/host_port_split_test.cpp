#include "base/host_port_split.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string_view>

namespace {

using base::HostPortFault;

struct SplitCase {
    const char* name;
    std::string_view text;
    std::string_view host{};
    std::string_view written{};
    bool bracketed = false;
    std::optional<std::string_view> port{};
    std::optional<HostPortFault> fault{};  // set when the text cannot be cut

    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class SplitHostPortTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, CutsAsWritten) {
    const SplitCase& c = GetParam();
    const auto parts = base::SplitHostPort(c.text);
    if (c.fault) {
        ASSERT_FALSE(parts.has_value()) << parts->Host;
        EXPECT_EQ(parts.error(), *c.fault);
        return;
    }
    ASSERT_TRUE(parts.has_value()) << static_cast<int>(parts.error());
    EXPECT_EQ(*parts, (base::HostPortParts{c.host, c.written, c.bracketed, c.port}));
}

constexpr std::string_view kNoText;

INSTANTIATE_TEST_SUITE_P(
    Texts, SplitHostPortTest,
    testing::Values(
        SplitCase{.name = "NameAndPort", .text = "mx.example:25", .host = "mx.example", .written = "mx.example",
                  .port = "25"},
        SplitCase{.name = "NameAlone", .text = "mx.example", .host = "mx.example", .written = "mx.example"},
        SplitCase{.name = "Empty", .text = "", .host = kNoText, .written = kNoText},
        SplitCase{.name = "ColonWithoutPort", .text = "mx:", .host = "mx", .written = "mx", .port = kNoText},
        SplitCase{.name = "ColonAlone", .text = ":", .host = kNoText, .written = kNoText, .port = kNoText},
        // Outside brackets the last colon starts the port; the caller judges what is left.
        SplitCase{.name = "BareIpv6TakesTheLastColon", .text = "::1:25", .host = "::1", .written = "::1",
                  .port = "25"},
        SplitCase{.name = "PortNotJudged", .text = "mx:2]5x", .host = "mx", .written = "mx", .port = "2]5x"},
        SplitCase{.name = "StrayBracketInName", .text = "m]x:25", .host = "m]x", .written = "m]x", .port = "25"},
        SplitCase{.name = "BracketedWithPort", .text = "[2001:db8::1]:25", .host = "2001:db8::1",
                  .written = "[2001:db8::1]", .bracketed = true, .port = "25"},
        SplitCase{.name = "BracketedAlone", .text = "[::1]", .host = "::1", .written = "[::1]", .bracketed = true},
        SplitCase{.name = "BracketedEmptyPort", .text = "[::1]:", .host = "::1", .written = "[::1]",
                  .bracketed = true, .port = kNoText},
        SplitCase{.name = "EmptyBrackets", .text = "[]", .host = kNoText, .written = "[]", .bracketed = true},
        // After the brackets everything past the colon is the port, colons too.
        SplitCase{.name = "ColonsInPortAfterBrackets", .text = "[::1]:2:5", .host = "::1", .written = "[::1]",
                  .bracketed = true, .port = "2:5"},
        SplitCase{.name = "OpenBracketInsideBrackets", .text = "[a[b]:25", .host = "a[b", .written = "[a[b]",
                  .bracketed = true, .port = "25"},
        SplitCase{.name = "UnclosedBracket", .text = "[::1:25", .fault = HostPortFault::UnclosedBracket},
        SplitCase{.name = "OpenBracketAlone", .text = "[", .fault = HostPortFault::UnclosedBracket},
        SplitCase{.name = "TextAfterBrackets", .text = "[::1]x:25", .fault = HostPortFault::TextAfterBracket},
        SplitCase{.name = "FirstCloseEndsTheHost", .text = "[[::1]]:25", .fault = HostPortFault::TextAfterBracket}));

}  // namespace
