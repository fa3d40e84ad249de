#include "base/platform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace {

// From /proc on Linux, from the command line on Windows: either way the test's own name.
TEST(ProgramNameTest, IsTheNameThisTestWasStartedBy) {
    const std::string name = base::platform::ProgramName();
    EXPECT_NE(name.find("base_test"), std::string::npos) << name;
}

#ifdef __linux__
// The count follows the affinity mask, as taskset or a container's cpuset sets it: a
// thread held to one CPU counts one, and the whole mask back counts them all again.
TEST(UsableCpuCountTest, FollowsTheAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    const auto allowed = static_cast<std::size_t>(CPU_COUNT(&before));
    EXPECT_EQ(base::platform::UsableCpuCount(), allowed);

    // The highest CPU of the mask alone, so that the count cannot be an index by accident.
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) last = cpu;
    }
    ASSERT_GE(last, 0);
    std::size_t held = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(last, &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0) held = base::platform::UsableCpuCount();
    }).join();
    EXPECT_EQ(held, 1u);
    EXPECT_EQ(base::platform::UsableCpuCount(), allowed);
}
#endif

}  // namespace
