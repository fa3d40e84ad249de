// The relay set's events as the operator sees them: one line each in the log, and the
// relay's up gauge.
#include "email/relay_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log_capture/standard_error.hpp"

namespace {

using namespace std::chrono_literals;
using email::RelaySet;

TEST(ReportRelayEvents, EachChangeIsOneLineAndTheGaugeFollows) {
    // Captures what is logged from here on. Each TakeMessages gives only the lines since the one
    // before, so every comparison below covers one stage.
    logcapture::StandardError log;
    const RelaySet::Clock::time_point start = RelaySet::Clock::time_point() + 1000h;
    RelaySet set({"a.example:587", "[::1]:2525", "c.example:25"}, config::RelayOrder::Failover, [] { return 0.0; });
    observe::RelayMetrics first("a.example:587");
    observe::RelayMetrics second("[::1]:2525");
    // The third relay has no series: its lines still go out.
    const std::vector<observe::RelayMetrics*> metrics = {&first, &second};

    set.MarkFailed(0, start);
    // A second failure while the relay is down adds no line and does not extend its time: four
    // failures give three lines.
    set.MarkFailed(0, start + 1s);
    set.MarkFailed(1, start + 1s);
    set.MarkFailed(2, start + 1s);
    email::ReportRelayEvents(set, metrics);
    EXPECT_EQ(first.Up.Value(), 0);
    EXPECT_EQ(second.Up.Value(), 0);
    EXPECT_EQ(log.TakeMessages(), (std::vector<std::string>{
                                      "SMTP relay a.example:587 is down after 1 failure; retrying it in 2.0s",
                                      "SMTP relay [::1]:2525 is down after 1 failure; retrying it in 2.0s",
                                      "SMTP relay c.example:25 is down after 1 failure; retrying it in 2.0s"}));

    // The first relay's two seconds are over; the others failed a second later and stay down until
    // 3s, so just one line and one gauge change.
    EXPECT_EQ(set.Pick(start + 2s), 0u);
    email::ReportRelayEvents(set, metrics);
    EXPECT_EQ(first.Up.Value(), 1);
    EXPECT_EQ(second.Up.Value(), 0);
    EXPECT_EQ(log.TakeMessages(), std::vector<std::string>{"SMTP relay a.example:587 is back"});

    // A send brings the relay back before its period is over.
    set.MarkSent(1);
    email::ReportRelayEvents(set, metrics);
    // The first report took the events, so this one must not repeat the line.
    email::ReportRelayEvents(set, metrics);
    EXPECT_EQ(second.Up.Value(), 1);
    EXPECT_EQ(log.TakeMessages(), std::vector<std::string>{"SMTP relay [::1]:2525 is back"});
}

}  // namespace
