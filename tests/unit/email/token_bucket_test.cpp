// The send rate's turns over a fake clock: when each send may go, for bursts and for
// steady askers, at rates from one in a thousand seconds to thousands a second.
#include "email/token_bucket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

using namespace std::chrono_literals;
using email::TokenBucket;
using Clock = TokenBucket::Clock;

constexpr Clock::time_point kStart = Clock::time_point() + 1000h;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The most turns in any half-open second [t, t + 1 s); `turns` ascending.
std::size_t busiestSecond(const std::vector<Clock::time_point>& turns) {
    std::size_t most = 0;
    std::size_t end = 0;
    for (std::size_t begin = 0; begin < turns.size(); ++begin) {
        while (end < turns.size() && turns[end] < turns[begin] + 1s) ++end;
        most = std::max(most, end - begin);
    }
    return most;
}

struct BurstCase {
    const char* name;
    double rate;
    std::size_t takes;
    friend void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }
};

class BurstTest : public testing::TestWithParam<BurstCase> {};

// Every send asked for at once: a full bucket goes at once, the rest one every 1/rate
// seconds, in the order asked, and no second holds more than the bucket and a second's
// refill.
TEST_P(BurstTest, TurnsFollowTheRate) {
    const double rate = GetParam().rate;
    TokenBucket bucket(rate, kStart);
    std::vector<Clock::time_point> turns;
    for (std::size_t i = 0; i < GetParam().takes; ++i) turns.push_back(bucket.Take(kStart));
    ASSERT_TRUE(std::ranges::is_sorted(turns));
    const double capacity = std::max(1.0, rate);
    const auto atOnce = static_cast<std::size_t>(std::ranges::count(turns, kStart));
    EXPECT_EQ(atOnce, std::min<std::size_t>(GetParam().takes, static_cast<std::size_t>(capacity)));
    const double span = seconds(turns.back() - kStart);
    const double expected = std::max(0.0, (static_cast<double>(GetParam().takes) - capacity) / rate);
    EXPECT_NEAR(span, expected, 1e-6 * std::max(1.0, expected));
    EXPECT_LE(busiestSecond(turns), static_cast<std::size_t>(std::floor(capacity + rate + 1e-9)));
}

INSTANTIATE_TEST_SUITE_P(Rates, BurstTest,
                         testing::Values(BurstCase{"FiftyASecondTwoThousandTakes", 50, 2000},
                                         BurstCase{"FourteenASecond", 14, 500},
                                         BurstCase{"FractionalRate", 2.5, 100},
                                         BurstCase{"OneEveryTwoSeconds", 0.5, 10},
                                         BurstCase{"OneInAThousandSeconds", 0.001, 3},
                                         BurstCase{"TenThousandASecond", 10000, 50000},
                                         BurstCase{"FewerTakesThanTheBucketHolds", 50, 20}));

// The goal's figures: 2,000 sends at 50 a second take 39 s after the first 50, 50 a second
// over the run, and no second holds more than 100.
TEST(TokenBucket, FiftyASecondForTwoThousandSends) {
    TokenBucket bucket(50, kStart);
    std::vector<Clock::time_point> turns;
    for (int i = 0; i < 2000; ++i) turns.push_back(bucket.Take(kStart));
    const double span = seconds(turns.back() - turns.front());
    EXPECT_GE(span, 38.9);
    EXPECT_LE(span, 40.1);
    EXPECT_NEAR(1950 / span, 50, 2);
    EXPECT_LE(busiestSecond(turns), 100u);
}

// An asker faster than the rate: no send goes before it is asked for, and the rate holds
// over the run.
TEST(TokenBucket, AStreamFasterThanTheRateIsHeldToIt) {
    TokenBucket bucket(50, kStart);
    std::vector<Clock::time_point> turns;
    for (int i = 0; i < 2000; ++i) {
        const Clock::time_point asked = kStart + i * 5ms;  // 200 a second
        turns.push_back(bucket.Take(asked));
        EXPECT_GE(turns.back(), asked);
    }
    EXPECT_LE(busiestSecond(turns), 100u);
    EXPECT_NEAR(1950 / seconds(turns.back() - kStart), 50, 2);
}

// An asker slower than the rate waits for nothing.
TEST(TokenBucket, AStreamSlowerThanTheRateGoesAtOnce) {
    TokenBucket bucket(50, kStart);
    for (int i = 0; i < 1000; ++i) {
        const Clock::time_point asked = kStart + i * 25ms;  // 40 a second
        EXPECT_EQ(bucket.Take(asked), asked);
    }
}

// A long idle time fills the bucket to one second's worth, not more.
TEST(TokenBucket, IdleTimeFillsTheBucketToOneSecondsWorth) {
    TokenBucket bucket(50, kStart);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(bucket.Take(kStart), kStart);
    const Clock::time_point later = kStart + 1h;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(bucket.Take(later), later);
    EXPECT_EQ(bucket.Take(later), later + 20ms);
}

TEST(TokenBucket, ATurnGivenBackGoesToTheNextAsker) {
    TokenBucket bucket(50, kStart);
    for (int i = 0; i < 50; ++i) (void)bucket.Take(kStart);
    EXPECT_EQ(bucket.Take(kStart), kStart + 20ms);
    bucket.GiveBack();
    EXPECT_EQ(bucket.Take(kStart), kStart + 20ms);
    EXPECT_EQ(bucket.Take(kStart), kStart + 40ms);
    // A full bucket stays full.
    TokenBucket full(2, kStart);
    full.GiveBack();
    EXPECT_EQ(full.Take(kStart), kStart);
    EXPECT_EQ(full.Take(kStart), kStart);
    EXPECT_EQ(full.Take(kStart), kStart + 500ms);
}

}  // namespace
