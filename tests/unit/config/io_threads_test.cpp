// IO_THREADS: the loops each text gives, the start's refusal of the rest, one loop when
// unset, and "auto", which follows the CPUs the process may run on.
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

#include "config/config.hpp"

namespace {

struct IoThreadsCase {
    const char* name;
    const char* text;
    std::optional<std::size_t> threads;  // nothing: refused
    friend void PrintTo(const IoThreadsCase& c, std::ostream* os) { *os << c.name; }
};

class IoThreadsTest : public testing::TestWithParam<IoThreadsCase> {
protected:
    void SetUp() override { ::setenv("IO_THREADS", GetParam().text, 1); }
    void TearDown() override { ::unsetenv("IO_THREADS"); }
};

// Through the whole load, so that the setting's name and the fatal text are the start's.
TEST_P(IoThreadsTest, LoadTakesOrRefuses) {
    const auto cfg = config::Load();
    if (GetParam().threads) {
        ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
        EXPECT_EQ(cfg->App.IoThreads, *GetParam().threads);
    } else {
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().Message(),
                  "IO_THREADS must be \"auto\" or a whole number of threads from 1 to 256, got \"" +
                      std::string(GetParam().text) + "\"");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IoThreadsTest,
    testing::Values(IoThreadsCase{"One", "1", 1}, IoThreadsCase{"Four", "4", 4}, IoThreadsCase{"Most", "256", 256},
                    IoThreadsCase{"LeadingZeros", "008", 8}, IoThreadsCase{"Zero", "0", std::nullopt},
                    IoThreadsCase{"OneTooMany", "257", std::nullopt},
                    IoThreadsCase{"Past64Bits", "18446744073709551617", std::nullopt},
                    IoThreadsCase{"Negative", "-1", std::nullopt}, IoThreadsCase{"Signed", "+4", std::nullopt},
                    IoThreadsCase{"Padded", " 4", std::nullopt}, IoThreadsCase{"Trailing", "4 ", std::nullopt},
                    IoThreadsCase{"Word", "four", std::nullopt}, IoThreadsCase{"Exponent", "1e2", std::nullopt},
                    IoThreadsCase{"Fraction", "2.5", std::nullopt}, IoThreadsCase{"AutoInCapitals", "AUTO", std::nullopt}));

// The relays' down times and rate are shared by every loop: several loops go with either.
TEST(IoThreadsWithRelaysTest, SeveralLoopsGoWithTrackedRelays) {
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"SMTP_RATE_LIMIT", "5"},
                                      {"SMTP_RELAYS", "smtp://a.example smtp://b.example"}}) {
        ::setenv(name, value, 1);
        ::setenv("IO_THREADS", "4", 1);
        const auto taken = config::Load();
        ASSERT_TRUE(taken.has_value()) << name << ": " << taken.error().Message();
        EXPECT_EQ(taken->App.IoThreads, 4u) << name;
        ::unsetenv(name);
    }
    ::unsetenv("IO_THREADS");
}

#ifdef __linux__
// Unset (or empty), one loop, as the service always ran; "auto", one loop per CPU of the
// affinity mask: what taskset or a container's cpuset allows, not the machine's count.
TEST(IoThreadsDefaultTest, UnsetIsOneLoopAndAutoIsTheCpusOfTheAffinityMask) {
    cpu_set_t mask;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    const auto allowed = static_cast<std::size_t>(CPU_COUNT(&mask));
    const std::size_t expected = allowed < 256 ? allowed : 256;
    for (const auto& [text, threads] : {std::pair<const char*, std::size_t>{nullptr, 1}, {"", 1}, {"auto", expected}}) {
        if (text) {
            ::setenv("IO_THREADS", text, 1);
        } else {
            ::unsetenv("IO_THREADS");
        }
        const auto cfg = config::Load();
        ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
        EXPECT_EQ(cfg->App.IoThreads, threads) << (text ? text : "unset");
    }
    ::unsetenv("IO_THREADS");
}
#endif

}  // namespace
