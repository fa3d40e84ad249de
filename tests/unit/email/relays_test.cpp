// The relay set over a fake clock: which relay each attempt goes to as relays fail and
// come back, how long each stays down, and the one line of each change.
#include "email/relays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using email::RelaySet;
using Clock = RelaySet::Clock;

// Every time below is an offset from this fixed moment and is passed in, so no test sleeps.
constexpr Clock::time_point kStart = Clock::time_point() + 1000h;

// No random part: every down time is its period exactly.
rabbitmq::Backoff::Random noJitter() {
    // A draw of 0 takes nothing off the period, which the exact times in the scripts depend on.
    return [] { return 0.0; };
}

// down() and back() rebuild these names from the index, so the three have to change together.
std::vector<std::string> names(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back("r" + std::to_string(i) + ".example:587");
    return out;
}

// Takes the events out of the set: a second call with no change between gives an empty list.
std::vector<std::string> lines(RelaySet& set) {
    std::vector<std::string> out;
    for (const RelaySet::Event& event : set.TakeEvents()) out.push_back(set.EventLine(event));
    return out;
}

// One step of a script: at `at` after the start, pick (expecting `picked`, none: every
// relay down), fail or send through `relay`; then exactly `lines` are new.
struct Step {
    enum class Op { Pick, Fail, Sent };
    Op op;
    Clock::duration at;
    // Fail and Sent must name a relay, since the script runner dereferences this without a check.
    std::optional<std::size_t> relay;  // Pick: the one expected
    std::vector<std::string> lines = {};
};

// A pick can have lines of its own, because relays whose time is over come back during it, even
// ones it does not choose.
Step pick(Clock::duration at, std::optional<std::size_t> expected, std::vector<std::string> seen = {}) {
    return {Step::Op::Pick, at, expected, std::move(seen)};
}
Step fail(Clock::duration at, std::size_t relay, std::vector<std::string> seen = {}) {
    return {Step::Op::Fail, at, relay, std::move(seen)};
}
// MarkSent takes no time, so `at` merely shows where the step stands in the script.
Step sent(Clock::duration at, std::size_t relay, std::vector<std::string> seen = {}) {
    return {Step::Op::Sent, at, relay, std::move(seen)};
}

// `in` is the time left as the line prints it, such as "2.0s", and is compared as text.
std::string down(int relay, int failures, const char* in) {
    return "SMTP relay r" + std::to_string(relay) + ".example:587 is down after " + std::to_string(failures) +
           (failures == 1 ? " failure" : " failures") + "; retrying it in " + in;
}
std::string back(int relay) { return "SMTP relay r" + std::to_string(relay) + ".example:587 is back"; }

struct ScriptCase {
    const char* name;
    std::size_t relays;
    config::RelayOrder order;
    std::vector<Step> steps;
    friend void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }
};

class RelayScriptTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(RelayScriptTest, PicksAndLinesFollowTheScript) {
    RelaySet set(names(GetParam().relays), GetParam().order, noJitter());
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const Clock::time_point now = kStart + step.at;
        switch (step.op) {
            case Step::Op::Pick: EXPECT_EQ(set.Pick(now), step.relay); break;
            case Step::Op::Fail: set.MarkFailed(*step.relay, now); break;
            case Step::Op::Sent: set.MarkSent(*step.relay); break;
        }
        // Checked after every step, so an unexpected line fails at the step that caused it. An
        // empty list means the step must be silent.
        EXPECT_EQ(lines(set), step.lines);
    }
}

using config::RelayOrder;

// The period grows with each time a relay goes down since its last send, not with each failure. In
// FailuresWhileDownJoinTheDownTimeAndAreNotLinedAgain, three failures fall into the first 2s and
// the one after the return is the fourth, yet it gets 4.0s, the second period. Doubling gives 2,
// 4, 8, 16, 32 and 64s; the next would be 128s and is cut to 120s. In round robin a returning
// relay waits for its place: after relay 2 comes relay 0, though relay 1 has just come back.
const ScriptCase kScripts[] = {
    {"FailoverKeepsToTheFirstWhileItIsUp", 3, RelayOrder::Failover,
     {pick(0s, 0), sent(0s, 0), pick(1s, 0), pick(1h, 0)}},
    {"FailoverMovesOnAtOnceAndReturnsToTheFirstWhenItsTimeIsOver", 2, RelayOrder::Failover,
     {pick(0s, 0), fail(0s, 0, {down(0, 1, "2.0s")}), pick(0s, 1), sent(0s, 1), pick(1999ms, 1),
      pick(2s, 0, {back(0)}), sent(2s, 0), pick(3s, 0)}},
    {"FailoverTakesTheFirstThatIsUpNotTheLastThatWorked", 3, RelayOrder::Failover,
     {fail(0s, 0, {down(0, 1, "2.0s")}), fail(1s, 1, {down(1, 1, "2.0s")}), pick(1s, 2), fail(1500ms, 0),
      pick(2s, 0, {back(0)}), fail(2s, 0, {down(0, 3, "4.0s")}), pick(2s, 2), pick(3s, 1, {back(1)}),
      pick(6s, 0, {back(0)})}},
    {"DownTimeDoublesWithEachFailureAfterAReturnUpToTheCap", 2, RelayOrder::Failover,
     {fail(0s, 0, {down(0, 1, "2.0s")}), pick(2s, 0, {back(0)}), fail(2s, 0, {down(0, 2, "4.0s")}),
      pick(6s, 0, {back(0)}), fail(6s, 0, {down(0, 3, "8.0s")}), pick(14s, 0, {back(0)}),
      fail(14s, 0, {down(0, 4, "16.0s")}), pick(30s, 0, {back(0)}), fail(30s, 0, {down(0, 5, "32.0s")}),
      pick(62s, 0, {back(0)}), fail(62s, 0, {down(0, 6, "64.0s")}), pick(126s, 0, {back(0)}),
      fail(126s, 0, {down(0, 7, "120.0s")}), pick(246s, 0, {back(0)}), fail(246s, 0, {down(0, 8, "120.0s")})}},
    {"ASendEndsTheFailuresSoTheNextDownTimeStartsOver", 2, RelayOrder::Failover,
     {fail(0s, 0, {down(0, 1, "2.0s")}), pick(2s, 0, {back(0)}), fail(2s, 0, {down(0, 2, "4.0s")}),
      pick(6s, 0, {back(0)}), sent(6s, 0), fail(7s, 0, {down(0, 1, "2.0s")})}},
    {"FailuresWhileDownJoinTheDownTimeAndAreNotLinedAgain", 2, RelayOrder::Failover,
     {fail(0s, 0, {down(0, 1, "2.0s")}), fail(500ms, 0), fail(1900ms, 0), pick(1999ms, 1), pick(2s, 0, {back(0)}),
      fail(2s, 0, {down(0, 4, "4.0s")})}},
    {"ASendThroughARelayThatIsDownBringsItBack", 2, RelayOrder::Failover,
     {fail(0s, 0, {down(0, 1, "2.0s")}), pick(0s, 1), sent(1s, 0, {back(0)}), pick(1s, 0), sent(3s, 0),
      pick(3s, 0)}},
    {"EveryRelayDownPicksNoneUntilTheFirstIsBack", 2, RelayOrder::Failover,
     {fail(0s, 0, {down(0, 1, "2.0s")}), fail(1s, 1, {down(1, 1, "2.0s")}), pick(1s, std::nullopt),
      pick(1999ms, std::nullopt), pick(2s, 0, {back(0)}), pick(3s, 0, {back(1)})}},
    {"RoundRobinTakesEachInTurn", 3, RelayOrder::RoundRobin,
     {pick(0s, 0), pick(0s, 1), pick(0s, 2), pick(0s, 0), pick(0s, 1)}},
    {"RoundRobinSkipsARelayThatIsDownAndTakesItBackInTurn", 3, RelayOrder::RoundRobin,
     {pick(0s, 0), fail(0s, 1, {down(1, 1, "2.0s")}), pick(0s, 2), pick(0s, 0), pick(0s, 2), pick(2s, 0, {back(1)}),
      pick(2s, 1), pick(2s, 2)}},
    {"RoundRobinMovesOnAtOnceAfterAFailure", 2, RelayOrder::RoundRobin,
     {pick(0s, 0), fail(0s, 0, {down(0, 1, "2.0s")}), pick(0s, 1), pick(0s, 1), fail(1s, 1, {down(1, 1, "2.0s")}),
      pick(1s, std::nullopt), pick(2s, 0, {back(0)}), pick(2s, 0)}},
};

// With no name function the tests are numbered by their place in kScripts; PrintTo supplies the
// script's name.
INSTANTIATE_TEST_SUITE_P(Scripts, RelayScriptTest, testing::ValuesIn(kScripts));

TEST(RelaySet, EveryRelayDownIsVisibleWithTheMomentTheFirstComesBack) {
    RelaySet set(names(3), RelayOrder::RoundRobin, noJitter());
    EXPECT_FALSE(set.AllDown(kStart));
    // While a relay is up there is nothing to wait for, and the earliest possible time stands for
    // that.
    EXPECT_EQ(set.NextUp(), Clock::time_point::min());
    set.MarkFailed(0, kStart);
    set.MarkFailed(2, kStart + 100ms);
    EXPECT_FALSE(set.AllDown(kStart + 100ms));
    // Relay 1 is marked at an earlier time than the call before it, so each down time has to count
    // from its own failure. They end at 2000, 2050 and 2100ms, and NextUp is the smallest, not the
    // first or last marked.
    set.MarkFailed(1, kStart + 50ms);
    EXPECT_TRUE(set.AllDown(kStart + 100ms));
    EXPECT_EQ(set.NextUp(), kStart + 2s);
    EXPECT_EQ(set.DownUntil(1), kStart + 2050ms);
    EXPECT_FALSE(set.IsUp(0));
    EXPECT_TRUE(set.AllDown(kStart + 1999ms));
    // IsUp takes no time and tells the state as last brought up to date. It is this AllDown at 2s
    // that brings relay 0 back, so the two IsUp checks have to follow it.
    EXPECT_FALSE(set.AllDown(kStart + 2s));
    EXPECT_TRUE(set.IsUp(0));
    EXPECT_FALSE(set.IsUp(1));
}

// Each period is shortened by a random part of up to a fifth, so that services on one
// relay drift apart; the line shows the time left, to a tenth of a second.
TEST(RelaySet, TheLineShowsTheDownTimeWithItsRandomPart) {
    // Half of the largest cut, a fifth, is a tenth: 2s less 0.2s leaves 1.8s.
    RelaySet set({"[::1]:2525"}, RelayOrder::Failover, [] { return 0.5; });
    set.MarkFailed(0, kStart);
    EXPECT_EQ(lines(set), std::vector<std::string>{"SMTP relay [::1]:2525 is down after 1 failure; retrying it in 1.8s"});
    EXPECT_EQ(set.DownUntil(0), kStart + 1800ms);
    EXPECT_TRUE(set.TakeEvents().empty());
    EXPECT_EQ(set.Pick(kStart + 1800ms), 0u);
    EXPECT_EQ(lines(set), std::vector<std::string>{"SMTP relay [::1]:2525 is back"});
    // Time passing over a relay that is already up is no change, so no event may come of it.
    set.Refresh(kStart + 1h);
    EXPECT_TRUE(set.TakeEvents().empty());
}

struct SpreadCase {
    const char* name;
    std::size_t relays;
    std::size_t picks;
    friend void PrintTo(const SpreadCase& c, std::ostream* os) { *os << c.name; }
};

class RoundRobinSpreadTest : public testing::TestWithParam<SpreadCase> {};

// Over any number of picks each relay that stays up gets its even share or one more, and
// the one that was down for a while gets only what came while it was up.
TEST_P(RoundRobinSpreadTest, WithinOneOfEven) {
    // One relay more than the case names; the extra one is last and stays down throughout.
    RelaySet set(names(GetParam().relays + 1), RelayOrder::RoundRobin, noJitter());
    std::vector<std::size_t> counts(GetParam().relays + 1);
    const std::size_t last = GetParam().relays;
    set.MarkFailed(last, kStart);
    for (std::size_t i = 0; i < GetParam().picks; ++i) {
        // Every pick is at 1s, inside the extra relay's 2s, so it never comes back during the
        // loop.
        const auto picked = set.Pick(kStart + 1s);
        ASSERT_TRUE(picked.has_value());
        ++counts[*picked];
    }
    EXPECT_EQ(counts[last], 0u);
    // The extra relay's zero has to go first, or it would be the least and spoil the spread.
    counts.pop_back();
    const auto [least, most] = std::ranges::minmax(counts);
    EXPECT_LE(most - least, 1u);
    // Whole division gives the smaller share: 1001 picks over 2 relays are 500 and 501, and 3
    // picks over 5 relays leave two with 0.
    EXPECT_EQ(least, GetParam().picks / GetParam().relays);
}

// OneRelay has a single relay up beside the one that is down, so all 17 picks must step over the
// latter and land on the same relay.
INSTANTIATE_TEST_SUITE_P(Spread, RoundRobinSpreadTest,
                         testing::Values(SpreadCase{"TwoRelaysThousandPicks", 2, 1000},
                                         SpreadCase{"TwoRelaysOddPicks", 2, 1001},
                                         SpreadCase{"ThreeRelaysThousandPicks", 3, 1000},
                                         SpreadCase{"FiveRelaysFewerPicksThanRelays", 5, 3},
                                         SpreadCase{"OneRelay", 1, 17}));

}  // namespace
