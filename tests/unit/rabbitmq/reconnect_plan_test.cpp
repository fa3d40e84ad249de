#include "rabbitmq/reconnect_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rabbitmq::Backoff;
using rabbitmq::ReconnectPlan;

enum class Step { First, Failed, Connected, Lost };

// One step at a time in milliseconds from the run's start, and the try it leads to.
struct Event {
    const char* what;
    Step step;
    int atMs;
    std::size_t address = 0;  // the try's address; for Connected, the current one
    int tryAtMs = 0;
};

struct PlanRun {
    const char* name;
    std::size_t addresses;
    std::vector<Event> events;
};

// The random source draws 0 throughout: the periods are whole (Backoff's own table covers
// the jitter).
const std::vector<PlanRun> kRuns = {
    {"three addresses",
     3,
     {
         {"start: the first address at once", Step::First, 0, 0, 0},
         {"refused: the second after 0.5 s", Step::Failed, 10, 1, 510},
         {"refused: the third after 1 s", Step::Failed, 520, 2, 1520},
         {"refused: round again to the first after 2 s", Step::Failed, 1530, 0, 3530},
         {"refused: the second after 4 s", Step::Failed, 3540, 1, 7540},
         {"up on the second", Step::Connected, 7600, 1},
         {"lost: the third at once", Step::Lost, 60000, 2, 60000},
         {"refused: the backoff starts over at 0.5 s", Step::Failed, 60010, 0, 60510},
         {"up on the first", Step::Connected, 60600, 0},
         {"lost: the second at once", Step::Lost, 90000, 1, 90000},
         {"up on the second", Step::Connected, 90100, 1},
     }},
    {"one address",
     1,
     {
         {"start", Step::First, 0, 0, 0},
         {"refused: again after 0.5 s", Step::Failed, 0, 0, 500},
         {"again after 1 s", Step::Failed, 500, 0, 1500},
         {"again after 2 s", Step::Failed, 1500, 0, 3500},
         {"again after 4 s", Step::Failed, 3500, 0, 7500},
         {"again after 8 s", Step::Failed, 7500, 0, 15500},
         {"again after 16 s", Step::Failed, 15500, 0, 31500},
         {"capped at 30 s", Step::Failed, 31500, 0, 61500},
         {"and stays there", Step::Failed, 61500, 0, 91500},
         {"up", Step::Connected, 91600, 0},
         {"lost: the same address at once", Step::Lost, 100000, 0, 100000},
     }},
};

TEST(ReconnectPlan, Table) {
    const ReconnectPlan::Clock::time_point start = ReconnectPlan::Clock::time_point() + 1000h;
    for (const PlanRun& run : kRuns) {
        SCOPED_TRACE(run.name);
        ReconnectPlan plan(run.addresses, Backoff([] { return 0.0; }, rabbitmq::kReconnectSchedule));
        for (const Event& e : run.events) {
            SCOPED_TRACE(e.what);
            const auto now = start + std::chrono::milliseconds(e.atMs);
            const ReconnectPlan::Try expected{e.address, start + std::chrono::milliseconds(e.tryAtMs)};
            switch (e.step) {
                case Step::First: EXPECT_EQ(plan.First(now), expected); break;
                case Step::Failed: EXPECT_EQ(plan.Failed(now), expected); break;
                case Step::Lost: EXPECT_EQ(plan.Lost(now), expected); break;
                case Step::Connected:
                    plan.Connected();
                    EXPECT_EQ(plan.Current(), e.address);
                    break;
            }
        }
    }
}

// A step and what the plan answers: the next try, or none (`ends`).
struct Answer {
    const char* what;
    Step step;
    ReconnectPlan::Cause cause = ReconnectPlan::Cause::Passing;
    bool ends = false;
    std::size_t address = 0;
};

struct EndingRun {
    const char* name;
    bool retries;
    std::size_t addresses;
    std::vector<Answer> answers;
};

// Where each plan ends. Every try of the plan that never retries is at once; the waits of
// the one that retries are the table above's.
const std::vector<EndingRun> kEndings = {
    {"once: each address in turn, the last failure ends it",
     false,
     3,
     {{"start", Step::First, {}, false, 0},
      {"refused: the second", Step::Failed, {}, false, 1},
      {"refused for good: still the third", Step::Failed, ReconnectPlan::Cause::ForGood, false, 2},
      {"refused: no address is left", Step::Failed, {}, true}}},
    {"once: one address, one try", false, 1, {{"start", Step::First}, {"refused", Step::Failed, {}, true}}},
    {"once: a loss ends it",
     false,
     2,
     {{"start", Step::First}, {"up", Step::Connected}, {"lost", Step::Lost, {}, true}}},
    {"retrying: refused for good at start ends it",
     true,
     2,
     {{"start", Step::First}, {"refused for good", Step::Failed, ReconnectPlan::Cause::ForGood, true}}},
    {"retrying: refused for good after start is tried again",
     true,
     2,
     {{"start", Step::First},
      {"up", Step::Connected},
      {"lost: the second", Step::Lost, {}, false, 1},
      {"refused for good: the first again", Step::Failed, ReconnectPlan::Cause::ForGood, false, 0}}},
};

TEST(ReconnectPlan, EndsWhereItsKindSays) {
    const ReconnectPlan::Clock::time_point now = ReconnectPlan::Clock::time_point() + 1000h;
    for (const EndingRun& run : kEndings) {
        SCOPED_TRACE(run.name);
        ReconnectPlan plan = run.retries ? ReconnectPlan(run.addresses, Backoff([] { return 0.0; }, rabbitmq::kReconnectSchedule))
                                         : ReconnectPlan::Once(run.addresses);
        EXPECT_EQ(plan.Retries(), run.retries);
        for (const Answer& a : run.answers) {
            SCOPED_TRACE(a.what);
            std::optional<ReconnectPlan::Try> next;
            switch (a.step) {
                case Step::First: next = plan.First(now); break;
                case Step::Failed: next = plan.Failed(now, a.cause); break;
                case Step::Lost: next = plan.Lost(now); break;
                case Step::Connected: plan.Connected(); continue;
            }
            if (a.ends) {
                EXPECT_EQ(next, std::nullopt);
                continue;
            }
            ASSERT_TRUE(next);
            EXPECT_EQ(next->Address, a.address);
            if (!run.retries) {
                EXPECT_EQ(next->At, now) << "a try of the plan that never retries waits";
            }
        }
    }
}

}  // namespace
