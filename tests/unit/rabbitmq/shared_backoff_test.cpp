// The SMTP server's Backoff shared by workers on several threads: failures seen at once
// join one period, and a success anywhere ends it for all.
#include "rabbitmq/shared_backoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rabbitmq::Backoff;
using rabbitmq::SharedBackoff;

// Draws counted, so that a period opened twice shows (a failure that joins draws nothing).
struct CountedRandom {
    std::shared_ptr<std::atomic<int>> draws = std::make_shared<std::atomic<int>>(0);
    double operator()() const {
        draws->fetch_add(1);
        return 0.0;
    }
};

TEST(SharedBackoffTest, FailuresOnSeveralThreadsAtOnceJoinOnePeriod) {
    constexpr int kThreads = 8;
    constexpr int kFailuresEach = 500;
    CountedRandom random;
    SharedBackoff backoff(Backoff(random, Backoff::Schedule{.First = 1s, .Cap = 30s}));
    const auto now = Backoff::Clock::time_point() + 1h;
    std::latch start(kThreads);
    std::vector<std::vector<SharedBackoff::Hold>> holds(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kFailuresEach; ++i) holds[t].push_back(backoff.Failed(now + std::chrono::milliseconds(i)));
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(random.draws->load(), 1);  // one period opened, every other failure joined it
    for (const auto& ofThread : holds) {
        for (const auto& hold : ofThread) {
            EXPECT_EQ(hold.Until, now + 1s);
            EXPECT_EQ(hold.Period, 1s);
        }
    }
}

// Successes and failures interleaved from several threads (TSan watches the state): the
// last word is the last call's, and after a success the next failure starts over at First.
TEST(SharedBackoffTest, ASuccessOnAnyThreadEndsThePeriod) {
    constexpr int kThreads = 4;
    SharedBackoff backoff(Backoff([] { return 0.0; }, Backoff::Schedule{.First = 1s, .Cap = 30s}));
    const auto now = Backoff::Clock::time_point() + 1h;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                if ((i + t) % 2 == 0) {
                    backoff.Succeeded();
                } else {
                    backoff.Failed(now + std::chrono::seconds(i));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    backoff.Succeeded();
    EXPECT_EQ(backoff.Period(), 0s);
    EXPECT_EQ(backoff.Failed(now).Period, 1s);
}

}  // namespace
