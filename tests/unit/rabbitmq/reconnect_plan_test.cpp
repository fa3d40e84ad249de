#include "rabbitmq/reconnect_plan.hpp"

#include <gtest/gtest.h>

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

}  // namespace
