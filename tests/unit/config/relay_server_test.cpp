// Where each relay's sends connect: the one server of SMTP_HOST and SMTP_PORT, and the
// relays of SMTP_RELAYS, read once into a host and a port number.
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace {

using config::TLSMode;

// A row fills either serverHost and serverPort or error, and the designated initializers leave the
// rest at their defaults. The error text alone decides which outcome the test expects.
struct OneServerCase {
    const char* name;
    std::string host;  // SMTP_HOST
    std::string port;  // SMTP_PORT
    // Compared before the outcome is looked at, so refused rows need it too: port "submission"
    // still gives the relay the name "mx:submission".
    std::string relayName;
    // Empty is also a real expectation: host "[]" with port "25" gives a server with an empty host
    // and port 25, so an empty host can't mark a refused row.
    std::string serverHost{};
    std::uint16_t serverPort = 0;
    std::string error{};  // empty when the two make an address

    // GoogleTest finds this by argument-dependent lookup and prints the row's name where it would
    // otherwise dump the struct's bytes.
    friend void PrintTo(const OneServerCase& c, std::ostream* os) { *os << c.name; }
};

// No set-up or clean-up is needed: the test fills an SMTPConfig by hand and leaves the environment
// alone.
class OneServerTest : public testing::TestWithParam<OneServerCase> {};

// The settings are taken as any text; what they do not make an address is the error every
// send meets at the connect stage.
TEST_P(OneServerTest, ReadsTheHostAndPortOnce) {
    const OneServerCase& c = GetParam();
    config::SMTPConfig smtp;
    smtp.Host = c.host;
    smtp.Port = c.port;
    const auto relays = config::RelaysOf(smtp);
    // Fatal, because front() on an empty list is undefined.
    ASSERT_EQ(relays.size(), 1u);
    const config::Relay& relay = relays.front();
    EXPECT_EQ(relay.Name, c.relayName);
    if (!c.error.empty()) {
        // The streamed Host is read only when the assertion fails, which is just when Server holds
        // a value.
        ASSERT_FALSE(relay.Server.has_value()) << relay.Server->Host;
        EXPECT_EQ(relay.Server.error().Message(), c.error);
        EXPECT_EQ(relay.Server.error().Stage(), "connect");
        // Server holds an error here, so the dereference below must not be reached.
        return;
    }
    ASSERT_TRUE(relay.Server.has_value()) << relay.Server.error().Message();
    // The outer parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(*relay.Server, (base::HostPort{c.serverHost, c.serverPort}));
}

// A bare host with a colon gets brackets in the name, so "2001:db8::25" becomes
// "[2001:db8::25]:25". The same step turns "a:b]c" into "[a:b]c]:25", where the first closing
// bracket is followed by "c" and not by a colon, hence the missing port. "m]x" has no colon, stays
// bare and fails on the bracket itself. The lambda makes each row's name part of the test's name,
// so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, OneServerTest,
    testing::Values(
        OneServerCase{.name = "Name", .host = "smtp.example", .port = "587", .relayName = "smtp.example:587",
                      .serverHost = "smtp.example", .serverPort = 587},
        OneServerCase{.name = "Ipv4", .host = "192.0.2.1", .port = "25", .relayName = "192.0.2.1:25",
                      .serverHost = "192.0.2.1", .serverPort = 25},
        // An IPv6 literal may be given with or without brackets; the server's name has none.
        OneServerCase{.name = "BracketedIpv6", .host = "[::1]", .port = "25", .relayName = "[::1]:25",
                      .serverHost = "::1", .serverPort = 25},
        OneServerCase{.name = "BareIpv6", .host = "2001:db8::25", .port = "25", .relayName = "[2001:db8::25]:25",
                      .serverHost = "2001:db8::25", .serverPort = 25},
        OneServerCase{.name = "EmptyBrackets", .host = "[]", .port = "25", .relayName = ":25", .serverHost = "",
                      .serverPort = 25},
        // The name keeps the port as written: it is the relay in the log.
        OneServerCase{.name = "LeadingZeros", .host = "mx", .port = "00025", .relayName = "mx:00025",
                      .serverHost = "mx", .serverPort = 25},
        OneServerCase{.name = "ServiceName", .host = "mx", .port = "submission", .relayName = "mx:submission",
                      .error = "address \"mx:submission\": port must be a whole number from 1 to 65535, got "
                               "\"submission\""},
        OneServerCase{.name = "WrappingPort", .host = "[::1]", .port = "70000", .relayName = "[::1]:70000",
                      .error = "address \"[::1]:70000\": port must be a whole number from 1 to 65535, got \"70000\""},
        OneServerCase{.name = "EmptyPort", .host = "mx", .port = "", .relayName = "mx:",
                      .error = "address \"mx:\": port must be a whole number from 1 to 65535, got \"\""},
        OneServerCase{.name = "ColonInPort", .host = "mx", .port = "2:5", .relayName = "mx:2:5",
                      .error = "address \"mx:2:5\": too many colons in address"},
        OneServerCase{.name = "BracketInHost", .host = "m]x", .port = "25", .relayName = "m]x:25",
                      .error = "address \"m]x:25\": unexpected bracket in address"},
        OneServerCase{.name = "BracketAfterAColonInHost", .host = "a:b]c", .port = "25", .relayName = "[a:b]c]:25",
                      .error = "address \"[a:b]c]:25\": missing port in address"}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows are filled by position, so the order of the fields matters. There is no error field: each
// row must parse and give a server.
struct RelayServerCase {
    const char* name;
    std::string text;  // one relay of SMTP_RELAYS
    std::string relayName;
    std::string serverHost;
    std::uint16_t serverPort;

    friend void PrintTo(const RelayServerCase& c, std::ostream* os) { *os << c.name; }
};

class RelayServerTest : public testing::TestWithParam<RelayServerCase> {};

TEST_P(RelayServerTest, ReadsTheUrlsHostAndPortOnce) {
    const RelayServerCase& c = GetParam();
    const auto relays = config::ParseRelays(c.text);
    // Two results are checked in turn: the parse of the whole text here, then the relay's own
    // Server below. Each must hold a value before it is dereferenced.
    ASSERT_TRUE(relays.has_value()) << relays.error().Message();
    ASSERT_EQ(relays->size(), 1u);
    const config::Relay& relay = relays->front();
    EXPECT_EQ(relay.Name, c.relayName);
    ASSERT_TRUE(relay.Server.has_value()) << relay.Server.error().Message();
    EXPECT_EQ(*relay.Server, (base::HostPort{c.serverHost, c.serverPort}));
}

// Without a port, smtp gives 587 and smtps 465. The user, password and closing slash stay out of
// the name, "%78" is decoded to "x" before the name is built, and "00025" stays as written in the
// name while the server's port is 25.
INSTANTIATE_TEST_SUITE_P(
    Urls, RelayServerTest,
    testing::Values(RelayServerCase{"DefaultPort", "smtp://mx.example", "mx.example:587", "mx.example", 587},
                    RelayServerCase{"DefaultTlsPort", "smtps://mx.example", "mx.example:465", "mx.example", 465},
                    RelayServerCase{"GivenPort", "smtp://u:p@192.0.2.1:2525/", "192.0.2.1:2525", "192.0.2.1", 2525},
                    RelayServerCase{"Ipv6", "smtp://[2001:db8::1]:25", "[2001:db8::1]:25", "2001:db8::1", 25},
                    RelayServerCase{"EscapedName", "smtp://m%78.example", "mx.example:587", "mx.example", 587},
                    RelayServerCase{"LeadingZeros", "smtp://mx:00025", "mx:00025", "mx", 25}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
