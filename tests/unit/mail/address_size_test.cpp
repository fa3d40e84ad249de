/*
 * Checks the octet limits that mail::CheckAddressSize puts on a mailbox: local part, domain and
 * whole path. Each table row pairs a mailbox with the exact error message expected, or with none,
 * and one parameterised test runs them all.
 */
#include "mail/address_size.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SizeCase {
    const char* name;
    std::string mailbox;
    std::string error;  // empty: within the sizes
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class AddressSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(AddressSizeTest, RfcSizesInOctets) {
    const auto checked = mail::CheckAddressSize(GetParam().mailbox);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(checked.has_value()) << checked.error().Message();
    } else {
        // error() may be read only when there is no value, so the test must stop here if the
        // mailbox was accepted.
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().Message(), GetParam().error);
    }
}

const std::string kLocal64(64, 'l');
const std::string kLabel63(63, 'd');
// 4 labels of 63 and 3 dots: 255 octets.
const std::string kDomain255 = kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + kLabel63;

// The path counts two octets beyond the mailbox itself: 60 + 1 + 193 is 254 and passes as 256, and
// one more domain octet makes 257. DomainOf256 is over the path limit too but expects the domain's
// message, so the domain has to be checked before the path.
INSTANTIATE_TEST_SUITE_P(
    Sizes, AddressSizeTest,
    testing::Values(
        SizeCase{"Small", "ann@y.test", ""},
        SizeCase{"LocalPartOf64", kLocal64 + "@y.test", ""},
        SizeCase{"LocalPartOf65", kLocal64 + "l@y.test", "mail: local part of 65 octets, more than 64"},
        // "ü" is two octets: 32 of them are 64.
        SizeCase{"LocalPartCountedInOctets", std::string(16, 'x') + std::string(48, '\xC3') + "@y.test", ""},
        SizeCase{"NonAsciiLocalPartOver", "\xC3" + kLocal64 + "@y.test", "mail: local part of 65 octets, more than 64"},
        SizeCase{"QuotesCount", "\"" + std::string(63, 'q') + "\"@y.test", "mail: local part of 65 octets, more than 64"},
        SizeCase{"DomainOf256", "a@" + kDomain255 + "x", "mail: domain of 256 octets, more than 255"},
        SizeCase{"PathOf256", std::string(60, 'l') + "@" + std::string(193, 'd'), ""},
        SizeCase{"PathOf257", std::string(60, 'l') + "@" + std::string(194, 'd'), "mail: path of 257 octets, more than 256"},
        SizeCase{"DomainOf255PathOver", "a@" + kDomain255, "mail: path of 259 octets, more than 256"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
