/*
 * Checks json::EqualFoldAscii on pairs of texts, where the second is plain ASCII and the first may
 * hold other characters or broken UTF-8. Every row of the table becomes a named test of the same
 * comparison.
 */
#include "json/case_fold.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct FoldCase {
    const char* name;
    std::string text;
    std::string asciiName;
    bool equal;

    // GoogleTest finds this by argument-dependent lookup and prints the name in place of the
    // fields.
    friend void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }
};

class EqualFoldAsciiTest : public testing::TestWithParam<FoldCase> {};

TEST_P(EqualFoldAsciiTest, Matches) {
    EXPECT_EQ(json::EqualFoldAscii(GetParam().text, GetParam().asciiName), GetParam().equal);
}

// The Kelvin sign and long s match k and s though they take more bytes, so lengths may differ in a
// match: 18 bytes against 16 for confirmationLink. At sign (0x40) and backtick (0x60) differ in
// the same single bit as T and t, so folding by that bit alone would equate them.
INSTANTIATE_TEST_SUITE_P(
    Keys, EqualFoldAsciiTest,
    testing::Values(FoldCase{"Same", "to", "to", true},
                    FoldCase{"Upper", "TO", "to", true},
                    FoldCase{"Mixed", "tEMPLATEtYPE", "templateType", true},
                    FoldCase{"AllLower", "templatetype", "templateType", true},
                    FoldCase{"KelvinSignForK", "confirmationLin\u212A", "confirmationLink", true},
                    FoldCase{"LongSForS", "\u017Fubject", "subject", true},
                    FoldCase{"LongSForCapitalS", "\u017Fubject", "Subject", true},
                    FoldCase{"DottedCapitalIIsNotI", "em\u0130il", "email", false},
                    FoldCase{"DotlessIIsNotI", "ema\u0131l", "email", false},
                    FoldCase{"FullwidthIsNotAscii", "\uFF54o", "to", false},
                    FoldCase{"UnderscoreOnlyItself", "template_type", "templateType", false},
                    FoldCase{"AtSignIsNotBacktick", "@", "`", false},
                    FoldCase{"Shorter", "t", "to", false},
                    FoldCase{"Longer", "tox", "to", false},
                    FoldCase{"EmptyText", "", "to", false},
                    FoldCase{"BothEmpty", "", "", true},
                    FoldCase{"BrokenUtf8", "t\xff", "to", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
