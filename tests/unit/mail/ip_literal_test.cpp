#include "mail/ip_literal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct IPCase {
    const char* name;
    std::string text;
    bool valid;

    friend void PrintTo(const IPCase& c, std::ostream* os) { *os << c.name; }
};

class IsIPAddressTest : public testing::TestWithParam<IPCase> {};

TEST_P(IsIPAddressTest, TellsAddressesFromOtherText) {
    EXPECT_EQ(mail::IsIPAddress(GetParam().text), GetParam().valid) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    IPv4, IsIPAddressTest,
    testing::Values(IPCase{"Typical", "192.0.2.1", true}, IPCase{"Zeros", "0.0.0.0", true},
                    IPCase{"Maximum", "255.255.255.255", true}, IPCase{"FieldAbove255", "256.1.1.1", false},
                    IPCase{"LeadingZero", "01.2.3.4", false}, IPCase{"ThreeFields", "1.2.3", false},
                    IPCase{"FiveFields", "1.2.3.4.5", false}, IPCase{"EmptyField", "1..2.3", false},
                    IPCase{"LeadingDot", ".1.2.3", false}, IPCase{"TrailingDot", "1.2.3.", false},
                    IPCase{"Letters", "a.b.c.d", false}, IPCase{"SignedField", "+1.2.3.4", false}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    IPv6, IsIPAddressTest,
    testing::Values(IPCase{"Unspecified", "::", true}, IPCase{"Loopback", "::1", true},
                    IPCase{"Compressed", "2001:db8::1", true}, IPCase{"TrailingCompression", "2001:db8::", true},
                    IPCase{"Full", "1:2:3:4:5:6:7:8", true}, IPCase{"UpperCaseHex", "ABCD:EF01::", true},
                    IPCase{"CompressionForOneGroup", "1:2:3:4:5:6:7::", true},
                    IPCase{"IPv4Tail", "1:2:3:4:5:6:1.2.3.4", true},
                    IPCase{"IPv4TailAfterCompression", "::ffff:192.0.2.1", true},
                    IPCase{"NineGroups", "1:2:3:4:5:6:7:8:9", false},
                    IPCase{"CompressionWithEightGroups", "1:2:3:4:5:6:7:8::", false},
                    IPCase{"CompressionWithIPv4TailFillingAll", "1:2:3:4:5:6::1.2.3.4", false},
                    IPCase{"TwoCompressions", "1::2::3", false}, IPCase{"SingleLeadingColon", ":1::", false},
                    IPCase{"SingleTrailingColon", "1::2:", false}, IPCase{"FiveHexDigits", "12345::", false},
                    IPCase{"ShortWithoutCompression", "1:2:3:4:5:6:7", false},
                    IPCase{"IPv4TailTooEarly", "1:2:3:1.2.3.4", false},
                    IPCase{"IPv4TailTooLate", "1:2:3:4:5:6:7:1.2.3.4", false},
                    IPCase{"BadIPv4Tail", "::1.2.3.256", false}, IPCase{"Zone", "fe80::1%eth0", false},
                    IPCase{"NonHexDigit", "::g", false}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Other, IsIPAddressTest,
    testing::Values(IPCase{"Empty", "", false}, IPCase{"HostName", "example.com", false},
                    IPCase{"AddressLiteralTag", "IPv6:2001:db8::1", false}, IPCase{"Word", "localhost", false},
                    IPCase{"ZoneOnly", "%eth0", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
