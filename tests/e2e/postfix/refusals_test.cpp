// What the service costs a real submission server that refuses: the rig's Postfix refuses
// by recipient (check_recipient_access: 550 or 451 at RCPT; the end-of-data restrictions:
// 554 to the final dot) and by Subject (header_checks REJECT: 550, or 451 with a 4.x.x
// status, at the end of the data). Each test counts the attempts per request in a
// window it measures itself, and holds them to a rate per second of that window.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "confirmation_request.hpp"
#include "rig/rig.hpp"
#include "service_fixture.hpp"
#include "service_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::ConfirmationRequest;
using e2e::ServiceProcess;

constexpr auto kRunTimeout = 120s;  // a bound for a stuck run, not a speed goal
// How long each test watches the attempts at least: the goals are stated per 8 s.
constexpr auto kWindow = 8s;
constexpr int kWorkers = 5;
constexpr std::string_view kProcessing = "Processing email for: ";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class RefusalsE2e : public e2e::PostfixServiceTest {
protected:
    RefusalsE2e() : PostfixServiceTest("refusals") {}

    void SetUp() override {
        PostfixServiceTest::SetUp();
        if (HasFatalFailure()) return;
        tag_ = rig::UniqueName("r");
    }

    // The service with kWorkers workers, submitting to the rig's Postfix.
    std::unique_ptr<ServiceProcess> Start() const {
        return ServiceTest::Start(PostfixSettings(kWorkers));
    }

    // A recipient of this test's own: the rig refuses by the local part's prefix.
    std::string Address(std::string_view prefix, int i) const {
        return std::string(prefix) + tag_ + "-" + std::to_string(i) + "@example.com";
    }

    // The attempts at each recipient: the handler's first line of each, with when it was read.
    static std::map<std::string, std::vector<Clock::time_point>> Attempts(const ServiceProcess& service) {
        const std::vector<std::string> lines = service.Messages();
        const auto arrivals = service.ArrivalTimes();
        std::map<std::string, std::vector<Clock::time_point>> attempts;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].starts_with(kProcessing)) attempts[lines[i].substr(kProcessing.size())].push_back(arrivals[i]);
        }
        return attempts;
    }

    // Waits until `watched` has had its first attempt at least kWindow ago; returns the
    // window from that first attempt to now.
    static Clock::duration WatchAtLeastTheWindow(ServiceProcess& service, const std::string& watched) {
        const auto deadline = Clock::now() + kRunTimeout;
        std::optional<Clock::time_point> first;
        while (Clock::now() < deadline) {
            const auto attempts = Attempts(service);
            if (const auto found = attempts.find(watched); found != attempts.end() && !found->second.empty()) {
                first = found->second.front();
                if (Clock::now() - *first >= kWindow) return Clock::now() - *first;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no attempt at " << watched;
        return kWindow;
    }

    std::string tag_;
};

struct RefusedCase {
    const char* name;
    std::string prefix;   // of the local part: "deferred-" draws a 451 at RCPT, "dot-refused-" a 554 to the final dot
    std::string subject;  // "[defer-data]" draws a 451 at the end of the data, "[refuse-data]" a 550
    std::string reply;    // what the worker's failure line shows
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class EveryMessageRefused : public RefusalsE2e, public testing::WithParamInterface<RefusedCase> {};

// Every message refused: at most 40 attempts in 8 s with 5 workers, that is 5 a second over
// the window watched, however many requests wait.
TEST_P(EveryMessageRefused, CostsAtMostFiveAttemptsASecond) {
    const RefusedCase& c = GetParam();
    auto service = Start();
    ASSERT_TRUE(service);
    std::vector<std::string> bodies;
    for (int i = 0; i < 100; ++i) bodies.push_back(ConfirmationRequest(Address(c.prefix, i), c.subject));
    ASSERT_NO_FATAL_FAILURE(PublishEach(bodies));

    const std::string firstRecipient = Address(c.prefix, 0);
    ASSERT_TRUE(service->WaitForMessage(kProcessing, kRunTimeout));
    const Clock::duration window = WatchAtLeastTheWindow(*service, firstRecipient);
    std::size_t attempts = 0;
    Clock::time_point first = Clock::time_point::max();
    for (const auto& [to, at] : Attempts(*service)) first = std::min(first, at.front());
    for (const auto& [to, at] : Attempts(*service)) {
        attempts += static_cast<std::size_t>(std::count_if(at.begin(), at.end(), [&](Clock::time_point t) {
            return t - first <= window;
        }));
    }
    const auto failures = service->CountMessages(c.reply);
    ExpectOrderlyStop(*service, kRunTimeout);
    EXPECT_GT(failures, 0u) << testing::PrintToString(service->Messages());
    EXPECT_LE(static_cast<double>(attempts), 5.0 * seconds(window)) << attempts << " attempts";
    std::printf("[ figures  ] %s: %zu attempts in %.1f s (%.2f a second; the goal is at most 5)\n", c.name, attempts,
                seconds(window), static_cast<double>(attempts) / seconds(window));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, EveryMessageRefused,
    testing::Values(
        RefusedCase{"deferred_at_rcpt", "deferred-", "Confirm your e-mail address", "451 4.7.1"},
        RefusedCase{"deferred_after_the_data", "user-", "Confirm [defer-data]", "451 4.7.1 Message deferred by the rig"},
        RefusedCase{"refused_at_the_final_dot", "dot-refused-", "Confirm your e-mail address",
                    "554 5.7.1 <dot-refused-"},
        RefusedCase{"refused_by_header_checks", "user-", "Confirm [refuse-data]", "550 5.7.1 Message refused by the rig"}),
    [](const auto& info) { return std::string(info.param.name); });

// 2 of 300 recipients refused for good: the 298 others all go out, and each of the 2 is
// tried at most 10 times in 8 s (1.25 a second) over the window watched.
TEST_F(RefusalsE2e, TwoRefusedRecipientsAmongThreeHundredHoldOnlyThemselves) {
    auto service = Start();
    ASSERT_TRUE(service);
    std::vector<std::string> bodies;
    std::vector<std::string> refused;
    for (int i = 0; i < 300; ++i) {
        const bool isRefused = i == 10 || i == 150;
        const std::string to = Address(isRefused ? "refused-" : "user-", i);
        if (isRefused) refused.push_back(to);
        bodies.push_back(ConfirmationRequest(to));
    }
    const auto published = Clock::now();
    ASSERT_NO_FATAL_FAILURE(PublishEach(bodies));
    ASSERT_TRUE(service->WaitForCount("Worker ", 1, kRunTimeout));
    ASSERT_TRUE(service->WaitForCount("Successfully sent email to ", 298, kRunTimeout));
    const auto allSent = Clock::now() - published;
    const Clock::duration window = WatchAtLeastTheWindow(*service, refused[0]);
    const auto attempts = Attempts(*service);
    ExpectOrderlyStop(*service, kRunTimeout);

    for (int i = 0; i < 300; ++i) {
        const std::string to = Address(i == 10 || i == 150 ? "refused-" : "user-", i);
        if (to == refused[0] || to == refused[1]) continue;
        ASSERT_TRUE(attempts.contains(to)) << to;
        EXPECT_EQ(attempts.at(to).size(), 1u) << to << " sent once";
    }
    for (const std::string& to : refused) {
        ASSERT_TRUE(attempts.contains(to)) << to;
        const auto& at = attempts.at(to);
        const auto inWindow = std::count_if(at.begin(), at.end(), [&](Clock::time_point t) { return t - at.front() <= window; });
        EXPECT_LE(static_cast<double>(inWindow), 1.25 * seconds(window)) << to;
        std::printf("[ figures  ] %s: %ld attempts in %.1f s\n", to.c_str(), static_cast<long>(inWindow), seconds(window));
    }
    EXPECT_GE(service->CountMessages("550 5.1.1 <refused-"), 2u);
    std::printf("[ figures  ] 298 of 300 sent in %.2f s beside the 2 refused\n", seconds(allSent));
}

// One body of {} (no recipient, no template type) beside valid requests: it costs at most
// 10 attempts in 8 s, and every valid request goes out.
TEST_F(RefusalsE2e, OneEmptyRequestBesideValidOnesCostsAtMostTenAttemptsInEight) {
    auto service = Start();
    ASSERT_TRUE(service);
    std::vector<std::string> bodies = {"{}"};
    for (int i = 0; i < 200; ++i) bodies.push_back(ConfirmationRequest(Address("user-", i)));
    const auto published = Clock::now();
    ASSERT_NO_FATAL_FAILURE(PublishEach(bodies));
    ASSERT_TRUE(service->WaitForCount("Successfully sent email to ", 200, kRunTimeout));
    const auto allSent = Clock::now() - published;
    const Clock::duration window = WatchAtLeastTheWindow(*service, "");
    const auto attempts = Attempts(*service);
    ExpectOrderlyStop(*service, kRunTimeout);
    ASSERT_TRUE(attempts.contains(""));
    const auto& at = attempts.at("");
    const auto inWindow = std::count_if(at.begin(), at.end(), [&](Clock::time_point t) { return t - at.front() <= window; });
    EXPECT_LE(static_cast<double>(inWindow), 1.25 * seconds(window));
    std::printf("[ figures  ] {}: %ld attempts in %.1f s; the 200 valid ones sent in %.2f s\n",
                static_cast<long>(inWindow), seconds(window), seconds(allSent));
}

}  // namespace
