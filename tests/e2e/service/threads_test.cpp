// The service on several event loops under load: every request is sent once, the kept
// connections of every loop are closed at the stop, and a stop in the middle of the load
// settles every delivery it took.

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
#include "smtp/scripted_smtp_server.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::ConfirmationRequest;
using e2e::ServiceProcess;

constexpr auto kStartTimeout = 20s;
constexpr auto kRunTimeout = 180s;  // a bound for a stuck run, not a speed goal
constexpr int kWorkers = 32;
constexpr const char* kLoops = "IO_THREADS=4";

std::string recipient(int i) { return "user" + std::to_string(i) + "@example.com"; }

// How many times the server took each recipient's message.
std::map<std::string, int> takenPerRecipient(const smtptest::ScriptedSmtpServer& server) {
    std::map<std::string, int> taken;
    for (const smtptest::Message& message : server.Messages()) {
        for (const std::string& rcpt : message.recipients) ++taken[rcpt];
    }
    return taken;
}

class ThreadedServiceE2e : public e2e::ServiceTest {
protected:
    ThreadedServiceE2e() : ServiceTest("threads") {}

    std::unique_ptr<ServiceProcess> start(unsigned short smtpPort, std::vector<std::string> extra) const {
        ServiceProcess::Options options = Settings(kWorkers, e2e::ScriptedPeer(smtpPort));
        options.environment.push_back(kLoops);
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        return Start(std::move(options));
    }

    void publish(int count) const {
        std::vector<std::string> bodies;
        for (int i = 0; i < count; ++i) bodies.push_back(ConfirmationRequest(recipient(i)));
        PublishEach(bodies);
    }

    static void expectOrderlyExit(ServiceProcess& service) {
        ExpectOrderlyStop(service, kRunTimeout);
        if (HasFatalFailure()) return;
        EXPECT_EQ(service.CountMessages("Email service stopped gracefully"), 1u);
    }
};

struct LoadCase {
    const char* name;
    std::vector<std::string> settings;
    bool keepAlive;
    friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

class ThreadedLoadE2e : public ThreadedServiceE2e, public testing::WithParamInterface<LoadCase> {};

// Workers on every loop send at once; each request reaches the server once and is
// acknowledged, and with kept connections each loop's are closed with QUIT at the stop.
TEST_P(ThreadedLoadE2e, SendsEveryRequestOnceAndClosesEveryLoopsConnections) {
    constexpr int kRequests = 600;
    const LoadCase& c = GetParam();
    smtptest::ScriptedSmtpServer server{smtptest::Script{}};
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    auto service = start(server.Port(), c.settings);
    ASSERT_TRUE(service);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(publish(kRequests));
    ASSERT_TRUE(service->WaitForCount("Successfully sent email to ", kRequests, kRunTimeout));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    const std::map<std::string, int> taken = takenPerRecipient(server);
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kRequests));
    for (const auto& [rcpt, times] : taken) EXPECT_EQ(times, 1) << rcpt;
    const std::size_t connections = server.Sessions().size();
    // A kept connection is replaced after SMTP_MAX_MESSAGES (100) messages.
    const std::size_t replaced = service->CountMessages("SMTP connection closed after 100 messages");
    if (c.keepAlive) {
        EXPECT_LE(connections, kWorkers + replaced);
    } else {
        EXPECT_EQ(connections, static_cast<std::size_t>(kRequests));
    }
    expectOrderlyExit(*service);
    if (c.keepAlive) {
        EXPECT_EQ(service->CountMessages("SMTP connections closed at stop: " + std::to_string(connections - replaced)),
                  1u);
        ASSERT_TRUE(server.WaitForClosedSessions(connections, kStartTimeout));
        for (const smtptest::SessionRecord& session : server.Sessions()) {
            ASSERT_FALSE(session.commands.empty());
            EXPECT_EQ(session.commands.back(), "QUIT");
        }
    }
    EXPECT_EQ(Ready(queue_), 0u);
    std::printf("[ figures  ] %s: %d requests over %zu connections, %.2f s\n", c.name, kRequests, connections, took);
}

INSTANTIATE_TEST_SUITE_P(Loops, ThreadedLoadE2e,
                         testing::Values(LoadCase{"connection_per_message", {}, false},
                                         LoadCase{"kept_connections", {"SMTP_KEEPALIVE=true"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGTERM while workers on every loop are sending: the service ends with status 0, and
// every request is either taken by the server once or back in the queue, none in both.
TEST_F(ThreadedServiceE2e, AStopUnderLoadSettlesEveryDelivery) {
    constexpr int kRequests = 3000;
    smtptest::ScriptedSmtpServer server{smtptest::Script{}};
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    // The load waits in the queue before the start: publishing it is slower than sending.
    ASSERT_TRUE(peer_->DeclareQueue(queue_, true));
    ASSERT_NO_FATAL_FAILURE(publish(kRequests));
    auto service = start(server.Port(), {});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->WaitForCount("Successfully sent email to ", kRequests / 10, kRunTimeout));
    expectOrderlyExit(*service);

    const std::map<std::string, int> taken = takenPerRecipient(server);
    for (const auto& [rcpt, times] : taken) EXPECT_EQ(times, 1) << rcpt;
    EXPECT_EQ(service->CountMessages("Successfully sent email to "), taken.size());
    EXPECT_LT(taken.size(), static_cast<std::size_t>(kRequests)) << "the stop came after the load";
    EXPECT_EQ(Ready(queue_) + taken.size(), static_cast<std::uint64_t>(kRequests));
}

}  // namespace
