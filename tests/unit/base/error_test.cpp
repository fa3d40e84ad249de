#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, WrapCopiesTheInnerTextAfterAColonAndABlank) {
    const base::Error inner("550 mailbox unavailable");
    const base::Error outer = base::Wrap("failed to send email", inner);
    EXPECT_EQ(outer.Message(), "failed to send email: 550 mailbox unavailable");
    EXPECT_EQ(base::Wrap("a", base::Wrap("b", base::Error("c"))).Message(), "a: b: c");
}

}  // namespace
