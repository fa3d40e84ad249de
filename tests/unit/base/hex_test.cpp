#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace {

struct HexCase {
    const char* name;
    char input;
    int value;

    friend void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }
};

class HexValueTest : public testing::TestWithParam<HexCase> {};

TEST_P(HexValueTest, GivesTheDigitsValueOrMinusOne) { EXPECT_EQ(base::HexValue(GetParam().input), GetParam().value); }

// The ends of each range and the bytes just outside them.
INSTANTIATE_TEST_SUITE_P(
    Bytes, HexValueTest,
    testing::Values(HexCase{"Zero", '0', 0}, HexCase{"Nine", '9', 9}, HexCase{"LowerA", 'a', 10},
                    HexCase{"LowerF", 'f', 15}, HexCase{"UpperA", 'A', 10}, HexCase{"UpperF", 'F', 15},
                    HexCase{"SlashBelowZero", '/', -1}, HexCase{"ColonAboveNine", ':', -1},
                    HexCase{"AtBelowUpperA", '@', -1}, HexCase{"UpperG", 'G', -1},
                    HexCase{"BacktickBelowLowerA", '`', -1}, HexCase{"LowerG", 'g', -1},
                    HexCase{"Nul", '\0', -1}, HexCase{"HighByte", '\xB0', -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
