// The stop against sends stalled before the server took anything: the service exits at
// once and every request is back in the queue for the next run.

#include <signal.h>

#include <chrono>
#include <cstdio>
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
#include "service_process.hpp"
#include "smtp/scripted_smtp_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::ConfirmationRequest;
using e2e::ServiceProcess;

constexpr auto kStartTimeout = 20s;
constexpr auto kRunTimeout = 120s;  // a bound for a stuck run, not a speed goal
constexpr int kSends = 50;

struct StallCase {
    const char* name;
    std::string tls;  // SMTP_TLS: with "implicit" the client is held in its TLS handshake
    friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class PromptStopE2e : public testing::TestWithParam<StallCase> {};

// The server accepts and never says a word: each send waits in the greeting, or in the TLS
// handshake, whose time limits are minutes.
TEST_P(PromptStopE2e, AbandonsStalledSendsAndRequeuesThemAll) {
    const StallCase& c = GetParam();
    auto broker = rig::Broker::FromEnvironment();
    ASSERT_TRUE(broker) << broker.error().Message();
    auto vhost = rig::ScopedVhost::Create(*broker, "stop");
    ASSERT_TRUE(vhost) << vhost.error().Message();
    const std::string queue = rig::UniqueName("requests");
    const rig::Peer peer(*broker, vhost->Name());

    smtptest::Script script;
    script.rules = {{.verb = "GREETING", .behaviour = smtptest::Behaviour::Silence}};
    smtptest::ScriptedSmtpServer server(script);
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();

    auto spawned = ServiceProcess::Spawn(
        EMAIL_SERVICE_BINARY,
        {.environment = {"RABBITMQ_URL=" + broker->AmqpUrl("guest", "guest", vhost->Name()), "QUEUE_NAME=" + queue,
                         "MAX_WORKERS=" + std::to_string(kSends), "SMTP_HOST=127.0.0.1",
                         "SMTP_PORT=" + std::to_string(server.Port()), "SMTP_USER=velmora", "SMTP_PASS=secret",
                         "SMTP_FROM=no-reply@velmora.example", "SMTP_TLS=" + c.tls},
         .arguments = {},
         .argv0 = {}});
    ASSERT_TRUE(spawned) << spawned.error().Message();
    ServiceProcess& service = **spawned;
    ASSERT_TRUE(service.WaitForMessage("Email service started successfully", kStartTimeout));
    ASSERT_TRUE(service.WaitUntilCatching({SIGINT, SIGTERM}, kStartTimeout));

    std::vector<std::string> bodies;
    for (int i = 0; i < kSends; ++i) bodies.push_back(ConfirmationRequest("user" + std::to_string(i) + "@example.com"));
    ASSERT_TRUE(peer.PublishEach(queue, bodies, {.exchange = "", .contentType = "application/json", .persistent = true, .headers = {}}));

    // Every send is under way: connected and waiting on the server.
    const auto deadline = Clock::now() + kRunTimeout;
    const auto openSessions = [&] {
        int open = 0;
        for (const smtptest::SessionRecord& session : server.Sessions()) open += session.closed ? 0 : 1;
        return open;
    };
    while (openSessions() < kSends && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(openSessions(), kSends);

    const auto signalled = Clock::now();
    service.Signal(SIGTERM);
    const std::optional<int> status = service.WaitForExit(kRunTimeout);
    const auto took = Clock::now() - signalled;
    ASSERT_TRUE(status) << "the service did not end";
    EXPECT_EQ(e2e::DescribeStatus(*status), "exit status 0");
    EXPECT_THAT(service.BadLines(), testing::IsEmpty());
    EXPECT_EQ(service.CountMessages(" abandoned at stop; it goes back to the queue"), static_cast<std::size_t>(kSends));

    // Nothing was taken by the server: every request is back, none lost, none sent.
    const auto state = peer.InspectQueue(queue);
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(state->messages, static_cast<std::uint64_t>(kSends));
    EXPECT_TRUE(server.Messages().empty());
    std::printf("[ figures  ] %d sends stalled in the %s: exit %.3f s after SIGTERM\n", kSends, c.name,
                std::chrono::duration<double>(took).count());
}

INSTANTIATE_TEST_SUITE_P(Stalls, PromptStopE2e,
                         testing::Values(StallCase{"greeting", "starttls"}, StallCase{"tls_handshake", "implicit"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
