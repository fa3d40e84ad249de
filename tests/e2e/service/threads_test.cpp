// The service on several event loops under load: every request is sent once, the kept
// connections of every loop are closed at the stop, and a stop in the middle of the load
// settles every delivery it took; with two relays and a rate, the relays' state and each
// relay's rate hold for the whole process, and a stop ends the waits for a turn.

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

    // The service with `settings` for its SMTP side beside the broker's and the loops'.
    std::unique_ptr<ServiceProcess> startWith(std::vector<std::string> settings) const {
        ServiceProcess::Options options;
        options.environment = {
            "RABBITMQ_URL=" + Url(),
            "QUEUE_NAME=" + queue_,
            "MAX_WORKERS=" + std::to_string(kWorkers),
            kLoops,
            "SMTP_FROM=no-reply@velmora.example",
        };
        options.environment.insert(options.environment.end(), settings.begin(), settings.end());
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

// SMTP_RELAYS naming the servers in order, each with the rig's login.
std::string relaysSetting(const std::vector<const smtptest::ScriptedSmtpServer*>& servers) {
    std::string relays = "SMTP_RELAYS=";
    for (const auto* server : servers) {
        if (relays.back() != '=') relays += ' ';
        relays += "smtp://velmora:secret@127.0.0.1:" + std::to_string(server->Port());
    }
    return relays;
}

smtptest::Script busy() {
    smtptest::Script script;
    script.greeting = "421 4.3.2 busy, try later";
    return script;
}

// Whether `server`'s connections came no sooner than a bucket of `rate` turns a second
// (holding `rate` of them, at least one, full at the start) lets them: each connection is
// opened after its send took a turn, and the bucket was made after `spawned`, so the k-th
// connection (from 1) is opened (k - capacity) / rate seconds after `spawned` at the
// earliest, however fast or slow the machine. With one bucket per loop they would come
// up to IO_THREADS times as fast.
testing::AssertionResult withinTheRate(const smtptest::ScriptedSmtpServer& server, double rate,
                                       std::chrono::steady_clock::time_point spawned) {
    std::vector<std::chrono::steady_clock::time_point> opened;
    for (const smtptest::SessionRecord& session : server.Sessions()) opened.push_back(session.opened);
    std::ranges::sort(opened);
    const double capacity = std::max(1.0, rate);
    for (std::size_t k = 1; k <= opened.size(); ++k) {
        const double least = (static_cast<double>(k) - capacity) / rate;
        const double at = std::chrono::duration<double>(opened[k - 1] - spawned).count();
        if (at < least) {
            return testing::AssertionFailure() << "connection " << k << " of " << opened.size() << " came " << at
                                               << " s after the start, before " << least << " s";
        }
    }
    return testing::AssertionSuccess();
}

struct RelaysCase {
    const char* name;
    const char* order;  // SMTP_RELAY_ORDER
    bool firstBusy;     // the first relay answers every connection with 421
    int firstShare;     // of the requests, those the first relay takes
    friend void PrintTo(const RelaysCase& c, std::ostream* os) { *os << c.name; }
};

class ThreadedRelaysE2e : public ThreadedServiceE2e, public testing::WithParamInterface<RelaysCase> {};

// Four loops, two relays, 20 messages a second to each: every request reaches a relay
// once and is acknowledged, round-robin's turn alternates for the whole process (each
// relay takes exactly half), a relay at fault goes down once at a time with a line for
// each change, and no relay takes its messages faster than its one bucket allows.
TEST_P(ThreadedRelaysE2e, SendsEveryRequestOnceWithinEachRelaysRate) {
    constexpr int kRequests = 400;
    constexpr double kRate = 20;
    const RelaysCase& c = GetParam();
    smtptest::ScriptedSmtpServer first(c.firstBusy ? busy() : smtptest::Script{});
    smtptest::ScriptedSmtpServer second{smtptest::Script{}};
    ASSERT_TRUE(first.Started()) << first.Started().error().Message();
    ASSERT_TRUE(second.Started()) << second.Started().error().Message();
    const auto spawned = std::chrono::steady_clock::now();
    auto service = startWith({relaysSetting({&first, &second}), std::string("SMTP_RELAY_ORDER=") + c.order,
                              "SMTP_RATE_LIMIT=20"});
    ASSERT_TRUE(service);
    publish(kRequests);
    ASSERT_TRUE(service->WaitForCount("Successfully sent email to ", kRequests, kRunTimeout));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
    expectOrderlyExit(*service);

    std::map<std::string, int> taken = takenPerRecipient(first);
    for (const auto& [rcpt, times] : takenPerRecipient(second)) taken[rcpt] += times;
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kRequests));
    for (const auto& [rcpt, times] : taken) EXPECT_EQ(times, 1) << rcpt;
    EXPECT_EQ(first.Messages().size(), static_cast<std::size_t>(c.firstShare));
    EXPECT_EQ(second.Messages().size(), static_cast<std::size_t>(kRequests - c.firstShare));
    EXPECT_TRUE(withinTheRate(first, kRate, spawned));
    EXPECT_TRUE(withinTheRate(second, kRate, spawned));
    EXPECT_EQ(Ready(queue_), 0u);

    const std::string firstName = "SMTP relay 127.0.0.1:" + std::to_string(first.Port());
    std::vector<std::string> changes;
    for (const std::string& message : service->Messages()) {
        if (message.starts_with(firstName + " is down after ")) changes.push_back("down");
        if (message == firstName + " is back") changes.push_back("back");
    }
    if (c.firstBusy) {
        ASSERT_FALSE(changes.empty()) << "no line says the first relay went down";
        for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i], i % 2 == 0 ? "down" : "back") << i;
    } else {
        EXPECT_THAT(changes, testing::IsEmpty());
    }
    std::printf("[ figures  ] %s: %d requests in %.2f s at %.0f a second per relay, %zu connections to the first\n",
                c.name, kRequests, took, kRate, first.Sessions().size());
}

INSTANTIATE_TEST_SUITE_P(Relays, ThreadedRelaysE2e,
                         testing::Values(RelaysCase{"roundrobin", "roundrobin", false, 200},
                                         RelaysCase{"failover_first_at_fault", "failover", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// One turn a hundred seconds per relay: two requests go, the other workers on every loop
// wait for their turns. SIGTERM ends each wait on its own loop at once (a wait that went
// on would outlast the run's bound many times over): the service ends with status 0, and
// every request is taken once or back in the queue.
TEST_F(ThreadedServiceE2e, AStopEndsTheWaitsForATurnOnEveryLoop) {
    constexpr int kRequests = 100;
    smtptest::ScriptedSmtpServer first{smtptest::Script{}};
    smtptest::ScriptedSmtpServer second{smtptest::Script{}};
    ASSERT_TRUE(first.Started()) << first.Started().error().Message();
    ASSERT_TRUE(second.Started()) << second.Started().error().Message();
    ASSERT_TRUE(peer_->DeclareQueue(queue_, true));
    publish(kRequests);
    auto service = startWith({relaysSetting({&first, &second}), "SMTP_RELAY_ORDER=roundrobin", "SMTP_RATE_LIMIT=0.01"});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->WaitForCount("Successfully sent email to ", 2, kRunTimeout));
    expectOrderlyExit(*service);

    std::map<std::string, int> taken = takenPerRecipient(first);
    for (const auto& [rcpt, times] : takenPerRecipient(second)) taken[rcpt] += times;
    EXPECT_EQ(taken.size(), 2u);
    for (const auto& [rcpt, times] : taken) EXPECT_EQ(times, 1) << rcpt;
    EXPECT_EQ(first.Sessions().size() + second.Sessions().size(), 2u);
    EXPECT_EQ(Ready(queue_) + taken.size(), static_cast<std::uint64_t>(kRequests));
}

}  // namespace
