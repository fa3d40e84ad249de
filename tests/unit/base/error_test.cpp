#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, WrapCopiesTheInnerTextAfterAColonAndABlank) {
    const base::Error inner("550 mailbox unavailable");
    const base::Error outer = base::Wrap("failed to send email", inner);
    EXPECT_EQ(outer.Message(), "failed to send email: 550 mailbox unavailable");
    EXPECT_EQ(base::Wrap("a", base::Wrap("b", base::Error("c"))).Message(), "a: b: c");
}

// The facets travel through any number of wraps, and the text never shows them.
TEST(Error, WrapKeepsTheInnerClassCodeAndStage) {
    base::Error inner("421 4.3.2 shutting down", base::ErrorClass::Reply, 421);
    inner.SetStage("rcpt");
    const base::Error outer = base::Wrap("a", base::Wrap("b", inner));
    EXPECT_EQ(outer.Message(), "a: b: 421 4.3.2 shutting down");
    EXPECT_EQ(outer.Class(), base::ErrorClass::Reply);
    EXPECT_EQ(outer.ReplyCode(), 421);
    EXPECT_EQ(outer.Stage(), "rcpt");

    const base::Error plain = base::Wrap("a", base::Error("c"));
    EXPECT_EQ(plain.Class(), base::ErrorClass::None);
    EXPECT_EQ(plain.ReplyCode(), 0);
    EXPECT_TRUE(plain.Stage().empty());
}

}  // namespace
