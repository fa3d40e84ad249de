// RETRY_LIMIT and RETRY_DELAYS: what each text gives, and the start's refusal of the rest.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct DelaysCase {
    const char* name;
    const char* text;
    std::optional<std::vector<milliseconds>> delays;  // nothing: refused
    friend void PrintTo(const DelaysCase& c, std::ostream* os) { *os << c.name; }
};

class RetryDelaysTest : public testing::TestWithParam<DelaysCase> {};

TEST_P(RetryDelaysTest, ParsesOrRefuses) {
    const auto parsed = config::ParseRetryDelays(GetParam().text);
    ASSERT_EQ(parsed.has_value(), GetParam().delays.has_value()) << (parsed ? "" : parsed.error().Message());
    if (parsed) {
        EXPECT_EQ(*parsed, *GetParam().delays);
    }
}

const DelaysCase kDelays[] = {
    {"TheDefault", "10s,1m,5m,30m,2h", std::vector<milliseconds>{10s, 1min, 5min, 30min, 2h}},
    {"One", "1s", std::vector<milliseconds>{1s}},
    {"TheE2eRun", "1s,2s", std::vector<milliseconds>{1s, 2s}},
    {"Milliseconds", "250ms,1500ms", std::vector<milliseconds>{250ms, 1500ms}},
    {"Repeated", "1m,1m", std::vector<milliseconds>{1min, 1min}},
    {"Shortest", "1ms", std::vector<milliseconds>{1ms}},
    {"LongestAsHours", "24h", std::vector<milliseconds>{24h}},
    {"LongestAsDay", "1d", std::vector<milliseconds>{24h}},
    {"LeadingZeros", "010s", std::vector<milliseconds>{10s}},
    {"Empty", "", std::nullopt},
    {"Zero", "0s", std::nullopt},
    {"OverADay", "25h", std::nullopt},
    {"TwoDays", "2d", std::nullopt},
    {"NoUnit", "10", std::nullopt},
    {"UnitAlone", "s", std::nullopt},
    {"UnknownUnit", "10x", std::nullopt},
    {"UpperCaseUnit", "10S", std::nullopt},
    {"SpelledUnit", "10sec", std::nullopt},
    {"Fraction", "1.5s", std::nullopt},
    {"Negative", "-1s", std::nullopt},
    {"Plus", "+1s", std::nullopt},
    {"BlankAfterComma", "10s, 1m", std::nullopt},
    {"TrailingComma", "10s,", std::nullopt},
    {"LeadingComma", ",10s", std::nullopt},
    {"DoubleComma", "10s,,1m", std::nullopt},
    {"Semicolons", "10s;1m", std::nullopt},
    {"HugeNumber", "99999999999999999999s", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Texts, RetryDelaysTest, testing::ValuesIn(kDelays),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RetryDelaysErrorTest, NamesTheSettingTheValueAndTheWrongItem) {
    const auto parsed = config::ParseRetryDelays("10s,5x");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(),
              "RETRY_DELAYS must be waits separated by commas, such as \"10s,1m,5m\", each from 1ms to 24h, got "
              "\"10s,5x\" (\"5x\" is not a length of time such as 500ms, 10s, 5m, 2h or 7d)");
}

TEST(DurationTest, FormatsInTheLargestUnitThatDividesIt) {
    const std::pair<milliseconds, const char*> cases[] = {
        {1s, "1s"},      {10s, "10s"},    {60s, "1m"},       {90s, "90s"},  {5min, "5m"},   {2h, "2h"},
        {24h, "24h"},    {250ms, "250ms"}, {1500ms, "1500ms"}, {61min, "61m"}, {0ms, "0ms"},
    };
    for (const auto& [duration, text] : cases) EXPECT_EQ(config::FormatDuration(duration), text);
}

struct LimitCase {
    const char* text;
    std::optional<std::int64_t> limit;
};

TEST(RetryLimitTest, IsAWholeNumberFromOneToAThousand) {
    const LimitCase cases[] = {{"1", 1},          {"3", 3},          {"1000", 1000},    {"007", 7},
                               {"0", std::nullopt}, {"1001", std::nullopt}, {"-1", std::nullopt}, {"+3", std::nullopt},
                               {"3 ", std::nullopt}, {"three", std::nullopt}, {"3.0", std::nullopt},
                               {"99999999999999999999", std::nullopt}};
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = config::ParseRetryLimit(c.text);
        ASSERT_EQ(parsed.has_value(), c.limit.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *c.limit);
        }
    }
    EXPECT_EQ(config::ParseRetryLimit("0").error().Message(),
              "RETRY_LIMIT must be a whole number of attempts from 1 to 1000, got \"0\"");
}

class RetryLoadTest : public testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("RETRY_LIMIT");
        ::unsetenv("RETRY_DELAYS");
    }
    void TearDown() override { SetUp(); }
};

TEST_F(RetryLoadTest, UnsetLeavesRetriesOffWithTheDefaultDelays) {
    auto cfg = config::Load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Retry.Limit, 0);
    EXPECT_EQ(cfg->Retry.Delays, (std::vector<milliseconds>{10s, 1min, 5min, 30min, 2h}));
    EXPECT_TRUE(config::StartNotes(*cfg).empty());
    ::setenv("RETRY_LIMIT", "", 1);
    ::setenv("RETRY_DELAYS", "", 1);
    cfg = config::Load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Retry.Limit, 0);
}

TEST_F(RetryLoadTest, SetValuesAreTakenAndMalformedOnesFailTheLoad) {
    ::setenv("RETRY_LIMIT", "3", 1);
    ::setenv("RETRY_DELAYS", "1s,2s", 1);
    auto cfg = config::Load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Retry.Limit, 3);
    EXPECT_EQ(cfg->Retry.Delays, (std::vector<milliseconds>{1s, 2s}));

    ::setenv("RETRY_LIMIT", "0", 1);
    EXPECT_FALSE(config::Load());
    ::setenv("RETRY_LIMIT", "3", 1);
    ::setenv("RETRY_DELAYS", "1s,2", 1);
    EXPECT_FALSE(config::Load());
    // Delays are checked with retries off too, and noted as unused.
    ::unsetenv("RETRY_LIMIT");
    EXPECT_FALSE(config::Load());
    ::setenv("RETRY_DELAYS", "1s", 1);
    cfg = config::Load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(config::StartNotes(*cfg),
              std::vector<std::string>{
                  "RETRY_DELAYS is set but RETRY_LIMIT is not: failed requests go back to the queue at once"});
}

}  // namespace
