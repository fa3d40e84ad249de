#include "amqp/uri.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "amqp/uri_host.hpp"

namespace amqp {

// Shows every field, so a failing row says which one differs.
void PrintTo(const URI& uri, std::ostream* os) {
    *os << "{" << uri.Scheme << " host=" << uri.Host << " port=" << uri.Port << " user=" << uri.Username
        << " password=" << uri.Password << " vhost=" << uri.Vhost << " heartbeat=" << uri.Heartbeat.count()
        << "s timeout=" << uri.ConnectionTimeout.count() << "ms channel_max=" << uri.ChannelMax << " mechanisms=";
    for (const AuthMechanism mechanism : uri.AuthMechanisms) *os << static_cast<int>(mechanism) << ",";
    *os << " cacert=" << uri.CACertFile << " cert=" << uri.CertFile << " key=" << uri.KeyFile
        << " sni=" << uri.ServerName << "}";
}

namespace {

using enum AuthMechanism;

// The longest intervals the steady clock holds, in the units of the two parameters.
constexpr auto kLongestSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max());
constexpr auto kLongestMillis =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max());

struct AcceptedCase {
    const char* name;
    const char* text;
    URI expected;

    friend void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }
};

class AcceptedAddressTest : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedAddressTest, ReadsEveryField) {
    const auto uri = ParseURI(GetParam().text);
    ASSERT_TRUE(uri.has_value()) << uri.error().Message();
    EXPECT_EQ(*uri, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Authority, AcceptedAddressTest,
    testing::Values(
        AcceptedCase{"SchemeAloneGivesTheLocalDefaults", "amqp://", {}},
        AcceptedCase{"EveryPartGiven", "amqp://alice:pw@broker.example:1234/orders",
                     {.Host = "broker.example", .Port = 1234, .Username = "alice", .Password = "pw", .Vhost = "orders"}},
        AcceptedCase{"TLSDefaultPort", "amqps://broker.example", {.Scheme = "amqps", .Host = "broker.example", .Port = 5671}},
        AcceptedCase{"SchemeInCapitals", "AMQP://broker.example", {.Host = "broker.example"}},
        AcceptedCase{"TLSSchemeInMixedCase", "AmQpS://h", {.Scheme = "amqps", .Host = "h", .Port = 5671}},
        AcceptedCase{"IPv6LiteralWithPort", "amqp://[::1]:5673", {.Host = "::1", .Port = 5673}},
        AcceptedCase{"IPv6LiteralWithZone", "amqps://[fe80::1%25eth0]/",
                     {.Scheme = "amqps", .Host = "fe80::1%eth0", .Port = 5671}},
        AcceptedCase{"IPv6LiteralWithIPv4Tail", "amqp://[::ffff:192.0.2.1]", {.Host = "::ffff:192.0.2.1"}},
        AcceptedCase{"IPv4Address", "amqp://192.0.2.1:5000", {.Host = "192.0.2.1", .Port = 5000}},
        AcceptedCase{"EmptyPortUsesTheDefault", "amqps://h:/", {.Scheme = "amqps", .Host = "h", .Port = 5671}},
        AcceptedCase{"EmptyHostKeepsLocalHost", "amqp://:5673", {.Port = 5673}},
        AcceptedCase{"PortWithLeadingZeros", "amqp://h:0005673", {.Host = "h", .Port = 5673}},
        AcceptedCase{"LargestPortThatFits", "amqp://h:2147483647", {.Host = "h", .Port = 2147483647}},
        AcceptedCase{"EscapedNonASCIIHost", "amqp://caf%C3%A9.example", {.Host = "caf\xC3\xA9.example"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Account, AcceptedAddressTest,
    testing::Values(
        AcceptedCase{"UserWithoutPasswordKeepsDefaultPassword", "amqp://alice@h", {.Host = "h", .Username = "alice"}},
        AcceptedCase{"EmptyUserInformation", "amqp://@h", {.Host = "h", .Username = ""}},
        AcceptedCase{"EmptyUserAndPassword", "amqp://:@h", {.Host = "h", .Username = "", .Password = ""}},
        AcceptedCase{"EmptyPassword", "amqp://alice:@h", {.Host = "h", .Username = "alice", .Password = ""}},
        AcceptedCase{"PasswordHoldsAColon", "amqp://alice:a:b@h", {.Host = "h", .Username = "alice", .Password = "a:b"}},
        AcceptedCase{"PercentDecodedCredentials", "amqp://al%40ice:p%3Aw%2F%25d@h",
                     {.Host = "h", .Username = "al@ice", .Password = "p:w/%d"}},
        AcceptedCase{"PlusIsNotABlankInThePassword", "amqp://alice:a+b@h",
                     {.Host = "h", .Username = "alice", .Password = "a+b"}},
        AcceptedCase{"LastAtEndsTheUserInformation", "amqp://alice:p@ss@h",
                     {.Host = "h", .Username = "alice", .Password = "p@ss"}},
        AcceptedCase{"UserInformationWithoutHost", "amqp://alice:pw@", {.Username = "alice", .Password = "pw"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Vhost, AcceptedAddressTest,
    testing::Values(AcceptedCase{"NoPath", "amqp://h", {.Host = "h"}},
                    AcceptedCase{"RootPath", "amqp://h/", {.Host = "h"}},
                    AcceptedCase{"OneSegment", "amqp://h/orders", {.Host = "h", .Vhost = "orders"}},
                    AcceptedCase{"EscapedSlashLeads", "amqp://h/%2Forders", {.Host = "h", .Vhost = "/orders"}},
                    AcceptedCase{"EscapedSlashInside", "amqp://h/a%2fb", {.Host = "h", .Vhost = "a/b"}},
                    AcceptedCase{"TwoSegments", "amqp://h/a/b", {.Host = "h", .Vhost = "a/b"}},
                    AcceptedCase{"DoubleSlash", "amqp://h//", {.Host = "h", .Vhost = "/"}},
                    AcceptedCase{"PlusIsNotABlankInThePath", "amqp://h/a+b", {.Host = "h", .Vhost = "a+b"}},
                    AcceptedCase{"EmptyAuthority", "amqp:///orders", {.Vhost = "orders"}},
                    AcceptedCase{"FragmentIgnored", "amqp://h/orders#heartbeat=1", {.Host = "h", .Vhost = "orders"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Query, AcceptedAddressTest,
    testing::Values(
        AcceptedCase{"HeartbeatWithoutPath", "amqp://h?heartbeat=30", {.Host = "h", .Heartbeat = std::chrono::seconds(30)}},
        AcceptedCase{"HeartbeatZeroIsProposed", "amqp://h/?heartbeat=0", {.Host = "h", .Heartbeat = std::chrono::seconds(0)}},
        AcceptedCase{"HeartbeatWithPlusSign", "amqp://h/?heartbeat=%2B7", {.Host = "h", .Heartbeat = std::chrono::seconds(7)}},
        AcceptedCase{"ConnectionTimeout", "amqp://h/?connection_timeout=2500",
                     {.Host = "h", .ConnectionTimeout = std::chrono::milliseconds(2500)}},
        AcceptedCase{"ConnectionTimeoutZeroMeansDefault", "amqp://h/?connection_timeout=0", {.Host = "h"}},
        AcceptedCase{"ConnectionTimeoutOne", "amqp://h/?connection_timeout=1",
                     {.Host = "h", .ConnectionTimeout = std::chrono::milliseconds(1)}},
        // Beyond what the clock holds, an interval is kept at the clock's longest.
        AcceptedCase{"ConnectionTimeoutLargestInteger", "amqp://h/?connection_timeout=9223372036854775807",
                     {.Host = "h", .ConnectionTimeout = kLongestMillis}},
        AcceptedCase{"ConnectionTimeoutLongestTheClockHolds", "amqp://h/?connection_timeout=9223372036854",
                     {.Host = "h", .ConnectionTimeout = kLongestMillis}},
        AcceptedCase{"HeartbeatOne", "amqp://h/?heartbeat=1", {.Host = "h", .Heartbeat = std::chrono::seconds(1)}},
        AcceptedCase{"HeartbeatLargestInteger", "amqp://h/?heartbeat=9223372036854775807",
                     {.Host = "h", .Heartbeat = kLongestSeconds}},
        AcceptedCase{"ChannelMaxLargest", "amqp://h/?channel_max=65535", {.Host = "h", .ChannelMax = 65535}},
        AcceptedCase{"FirstValueWins", "amqp://h/?heartbeat=5&heartbeat=oops&channel_max=3&channel_max=70000",
                     {.Host = "h", .Heartbeat = std::chrono::seconds(5), .ChannelMax = 3}},
        AcceptedCase{"MechanismsAccumulateInOrder", "amqp://h/?auth_mechanism=amqplain&auth_mechanism=PLAIN",
                     {.Host = "h", .AuthMechanisms = {AMQPlain, Plain}}},
        AcceptedCase{"MechanismInMixedCase", "amqp://h/?auth_mechanism=External", {.Host = "h", .AuthMechanisms = {External}}},
        AcceptedCase{"UnknownParametersIgnored", "amqp://h/?frame_max=abc&verify=verify_none", {.Host = "h"}},
        AcceptedCase{"EncodedParameterName", "amqp://h/?heart%62eat=9", {.Host = "h", .Heartbeat = std::chrono::seconds(9)}},
        AcceptedCase{"MalformedPairsSkipped", "amqp://h/?heartbeat=%zz&heartbeat=1;2&&heartbeat=8",
                     {.Host = "h", .Heartbeat = std::chrono::seconds(8)}},
        AcceptedCase{"TLSFiles",
                     "amqps://h/?cacertfile=/etc/ca.pem&certfile=/etc/my+cert.pem&keyfile=%2Fetc%2Fkey.pem"
                     "&server_name_indication=broker.example&cacertfile=/other.pem",
                     {.Scheme = "amqps", .Host = "h", .Port = 5671, .CACertFile = "/etc/ca.pem",
                      .CertFile = "/etc/my cert.pem", .KeyFile = "/etc/key.pem", .ServerName = "broker.example"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Timers take intervals in the clock's own unit (nanoseconds): every interval an address
// can give must convert to it as it stands.
TEST(AddressIntervalTest, EveryAcceptedIntervalConvertsToTheClock) {
    for (const char* value : {"1", "9223372036854", "9223372036855", "9223372036854775807"}) {
        SCOPED_TRACE(value);
        const auto uri = ParseURI(std::string("amqp://h/?heartbeat=") + value + "&connection_timeout=" + value);
        ASSERT_TRUE(uri.has_value()) << uri.error().Message();
        const std::chrono::steady_clock::duration timeout = uri->ConnectionTimeout;
        const std::chrono::steady_clock::duration heartbeat = uri->Heartbeat;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(timeout), uri->ConnectionTimeout);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(heartbeat), uri->Heartbeat);
    }
}

struct RefusedCase {
    const char* name;
    const char* text;
    const char* error;

    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedAddressTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedAddressTest, SaysWhy) {
    const auto uri = ParseURI(GetParam().text);
    ASSERT_FALSE(uri.has_value());
    EXPECT_EQ(uri.error().Message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Form, RefusedAddressTest,
    testing::Values(
        RefusedCase{"Space", "amqp://h/my vhost", "URI must not contain whitespace"},
        RefusedCase{"SpaceTestedBeforeTheScheme", "http://h st", "URI must not contain whitespace"},
        RefusedCase{"OtherScheme", "http://h", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        RefusedCase{"NoScheme", "broker.example", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        RefusedCase{"HostAndPortWithoutScheme", "localhost:5672", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        RefusedCase{"EmptyText", "", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        RefusedCase{"NoSlashesAfterScheme", "amqp:h", "parse URI: missing \"//\" after the scheme"},
        RefusedCase{"ControlCharacter", "amqp://h/\tv", "parse URI: invalid control character in URL"},
        RefusedCase{"PortNotDigits", "amqp://h:56x2", "parse URI: invalid port after host"},
        RefusedCase{"PortOutOfRange", "amqp://h:2147483648", "parse URI: port out of range"},
        RefusedCase{"UnclosedBracket", "amqp://[::1:5672", "parse URI: missing ']' in host"},
        RefusedCase{"IPv4InBrackets", "amqp://[192.0.2.1]", "parse URI: invalid IPv6 address in host"},
        RefusedCase{"TextAfterBracket", "amqp://[::1]x", "parse URI: invalid port after host"},
        RefusedCase{"EmptyZone", "amqp://[fe80::1%25]", "parse URI: invalid zone in IPv6 host"},
        RefusedCase{"ColonInHostName", "amqp://a:b:5672", "parse URI: invalid character in host name"},
        RefusedCase{"EscapedSlashInHostName", "amqp://a%2Fb", "parse URI: invalid character in host name"},
        RefusedCase{"EscapedNulInHostName", "amqp://evil%00.example", "parse URI: invalid character in host name"},
        RefusedCase{"BadEscapeInHostName", "amqp://a%zz", "parse URI: invalid URL escape in host"},
        RefusedCase{"BadEscapeInPath", "amqp://h/%zz", "parse URI: invalid URL escape in path"},
        RefusedCase{"TruncatedEscapeInPath", "amqp://h/a%2", "parse URI: invalid URL escape in path"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of these carries the password "s3cretPw", and the expected text shows it is not repeated.
INSTANTIATE_TEST_SUITE_P(
    PasswordNeverShown, RefusedAddressTest,
    testing::Values(
        RefusedCase{"SpaceElsewhere", "amqp://u:s3cretPw@h/ v", "URI must not contain whitespace"},
        RefusedCase{"WrongScheme", "https://u:s3cretPw@h", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        RefusedCase{"BadPortAfterPassword", "amqp://u:s3cretPw@h:x", "parse URI: invalid port after host"},
        RefusedCase{"HashSplitsThePassword", "amqp://u:s3cr#etPw@h", "parse URI: invalid port after host"},
        RefusedCase{"SlashSplitsADigitPassword", "amqp://u:31415926535/8@h", "parse URI: port out of range"},
        RefusedCase{"BadEscapeInPassword", "amqp://u:s3cretPw%zz@h", "parse URI: invalid URL escape in user information"},
        RefusedCase{"BadCharacterInPassword", "amqp://u:s3cretPw{@h",
                    "parse URI: invalid character in user information"},
        RefusedCase{"BadQueryAfterPassword", "amqp://u:s3cretPw@h/?heartbeat=x",
                    "heartbeat is not an integer: parsing \"x\": invalid syntax"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Query, RefusedAddressTest,
    testing::Values(
        RefusedCase{"HeartbeatNotANumber", "amqp://h/?heartbeat=abc", "heartbeat is not an integer: parsing \"abc\": invalid syntax"},
        RefusedCase{"HeartbeatEmpty", "amqp://h/?heartbeat=", "heartbeat is not an integer: parsing \"\": invalid syntax"},
        RefusedCase{"HeartbeatFraction", "amqp://h/?heartbeat=1.5", "heartbeat is not an integer: parsing \"1.5\": invalid syntax"},
        RefusedCase{"HeartbeatTooLarge", "amqp://h/?heartbeat=9223372036854775808",
                    "heartbeat is not an integer: parsing \"9223372036854775808\": value out of range"},
        RefusedCase{"HeartbeatNegative", "amqp://h/?heartbeat=-1", "heartbeat must not be negative: -1"},
        RefusedCase{"FirstHeartbeatCounts", "amqp://h/?heartbeat=x&heartbeat=5",
                    "heartbeat is not an integer: parsing \"x\": invalid syntax"},
        RefusedCase{"DecodedValueQuoted", "amqp://h/?heartbeat=%0A", "heartbeat is not an integer: parsing \"\\n\": invalid syntax"},
        RefusedCase{"TimeoutWithUnit", "amqp://h/?connection_timeout=10s",
                    "connection_timeout is not an integer: parsing \"10s\": invalid syntax"},
        RefusedCase{"TimeoutTooLarge", "amqp://h/?connection_timeout=9223372036854775808",
                    "connection_timeout is not an integer: parsing \"9223372036854775808\": value out of range"},
        RefusedCase{"TimeoutNegative", "amqp://h/?connection_timeout=-250", "connection_timeout must not be negative: -250"},
        RefusedCase{"ChannelMaxTooLarge", "amqp://h/?channel_max=65536",
                    "channel_max is not an integer: parsing \"65536\": value out of range"},
        RefusedCase{"ChannelMaxNegative", "amqp://h/?channel_max=-1",
                    "channel_max is not an integer: parsing \"-1\": invalid syntax"},
        RefusedCase{"ChannelMaxWithSign", "amqp://h/?channel_max=%2B1",
                    "channel_max is not an integer: parsing \"+1\": invalid syntax"},
        RefusedCase{"UnknownMechanismAfterAKnownOne", "amqp://h/?auth_mechanism=plain&auth_mechanism=Scram-SHA-256",
                    "unsupported auth_mechanism: Scram-SHA-256"},
        RefusedCase{"EmptyMechanism", "amqp://h/?auth_mechanism=", "unsupported auth_mechanism: "}),
    [](const auto& info) { return std::string(info.param.name); });

struct IPv6Case {
    const char* name;
    const char* text;
    bool valid;

    friend void PrintTo(const IPv6Case& c, std::ostream* os) { *os << c.name; }
};

class IPv6AddressTest : public testing::TestWithParam<IPv6Case> {};

TEST_P(IPv6AddressTest, RecognisesTheTextForm) {
    EXPECT_EQ(uri_detail::IsIPv6Address(GetParam().text), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, IPv6AddressTest,
    testing::Values(IPv6Case{"Unspecified", "::", true}, IPv6Case{"Loopback", "::1", true},
                    IPv6Case{"TrailingGap", "1::", true}, IPv6Case{"EightGroups", "1:2:3:4:5:6:7:8", true},
                    IPv6Case{"GapForOneGroup", "1:2:3:4:5:6:7::", true}, IPv6Case{"FullWidthGroups", "FFFF:abcd::0000", true},
                    IPv6Case{"MappedIPv4", "::ffff:192.0.2.1", true}, IPv6Case{"SixGroupsAndIPv4", "1:2:3:4:5:6:1.2.3.4", true},
                    IPv6Case{"Empty", "", false}, IPv6Case{"LoneColon", ":", false}, IPv6Case{"TripleColon", ":::", false},
                    IPv6Case{"NineGroups", "1:2:3:4:5:6:7:8:9", false}, IPv6Case{"SevenGroups", "1:2:3:4:5:6:7", false},
                    IPv6Case{"TwoGaps", "1::2::3", false}, IPv6Case{"GroupTooWide", "12345::", false},
                    IPv6Case{"NotHex", "g::", false}, IPv6Case{"PlainIPv4", "192.0.2.1", false},
                    IPv6Case{"ShortIPv4Tail", "::1.2.3", false}, IPv6Case{"OctetTooLarge", "::256.1.1.1", false},
                    IPv6Case{"OctetWithLeadingZero", "::01.1.1.1", false},
                    IPv6Case{"IPv4TailMakesNine", "1:2:3:4:5:6:7:1.2.3.4", false},
                    IPv6Case{"IPv4TailBeforeGap", "1.2.3.4::", false}, IPv6Case{"LeadingSingleColon", ":1::", false},
                    IPv6Case{"TrailingSingleColon", "1:2:3:4:5:6:7:8:", false}, IPv6Case{"GapThenColon", "::1:", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace amqp
