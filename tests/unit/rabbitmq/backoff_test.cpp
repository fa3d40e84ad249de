#include "rabbitmq/backoff.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rabbitmq::Backoff;

// One event of a run, at a time in milliseconds from the run's start.
struct Event {
    const char* what;
    bool success = false;
    int atMs = 0;
    std::optional<double> random;  // the draw the event takes; none when it must take none
    int untilMs = 0;               // for a failure: the end of its period
    std::chrono::milliseconds period{};
};

// One run through the whole schedule: the first period, failures that join a running one,
// doubling, the jitter at both ends of its range, the cap, and a success in between.
const std::vector<Event> kSchedule = {
    {"first failure opens 1 s", false, 0, 0.0, 1000, 1000ms},
    {"failures under way together join it", false, 5, std::nullopt, 1000, 1000ms},
    {"the last moment of the period joins it", false, 999, std::nullopt, 1000, 1000ms},
    {"a failure once it ended doubles it", false, 1000, 0.5, 2800, 2000ms},
    {"the largest random part takes a fifth", false, 2800, 1.0, 6000, 4000ms},
    {"a random source out of range counts as its edge", false, 6000, 7.0, 12400, 8000ms},
    {"16 s", false, 12400, 0.0, 28400, 16000ms},
    {"capped at 30 s", false, 28400, 0.0, 58400, 30000ms},
    {"and stays there", false, 60000, 0.25, 88500, 30000ms},
    {"a success ends it", true, 61000, std::nullopt, 0, 0ms},
    {"the next failure starts over, whatever period ran", false, 62000, 0.0, 63000, 1000ms},
    {"and is joined as before", false, 62500, std::nullopt, 63000, 1000ms},
};

TEST(BackoffSchedule, Table) {
    double next = 0;
    int draws = 0;
    Backoff backoff([&] {
        ++draws;
        return next;
    });
    const Backoff::Clock::time_point start = Backoff::Clock::time_point() + 1000h;
    for (const Event& e : kSchedule) {
        SCOPED_TRACE(e.what);
        const int drawsBefore = draws;
        next = e.random.value_or(-1);
        if (e.success) {
            backoff.Succeeded();
        } else {
            const auto until = backoff.Failed(start + std::chrono::milliseconds(e.atMs));
            EXPECT_EQ(until, start + std::chrono::milliseconds(e.untilMs));
        }
        EXPECT_EQ(backoff.Period(), e.period);
        EXPECT_EQ(draws - drawsBefore, e.random ? 1 : 0);
    }
}

TEST(BackoffSchedule, TakesItsOwnFirstPeriodAndCap) {
    Backoff backoff([] { return 0.0; }, {.First = 300ms, .Cap = 500ms});
    const Backoff::Clock::time_point start;
    EXPECT_EQ(backoff.Failed(start), start + 300ms);
    EXPECT_EQ(backoff.Failed(start + 300ms), start + 800ms);
    EXPECT_EQ(backoff.Period(), 500ms);
}

}  // namespace
