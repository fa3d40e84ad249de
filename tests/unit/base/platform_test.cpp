#include "base/platform.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// From /proc on Linux, from the command line on Windows: either way the test's own name.
TEST(ProgramNameTest, IsTheNameThisTestWasStartedBy) {
    const std::string name = base::platform::ProgramName();
    EXPECT_NE(name.find("base_test"), std::string::npos) << name;
}

}  // namespace
