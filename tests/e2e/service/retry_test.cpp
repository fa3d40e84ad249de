// Bounded retries against the rig's broker (a classic queue) and the scripted SMTP server,
// with requests put in and read back by an independent AMQP client, and the replay tool
// run as an operator runs it.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig/process.hpp"
#include "confirmation_request.hpp"
#include "rig/rig.hpp"
#include "service_fixture.hpp"
#include "service_process.hpp"
#include "smtp/scripted_smtp_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::ConfirmationRequest;
using e2e::ServiceProcess;
using testing::HasSubstr;

constexpr auto kStartTimeout = 20s;
constexpr auto kRunTimeout = 300s;  // a bound for a stuck run, not a speed goal

// The recipient of each message the SMTP server took, with how often.
std::map<std::string, int> Recipients(const smtptest::ScriptedSmtpServer& server) {
    std::map<std::string, int> seen;
    for (const smtptest::Message& message : server.Messages()) {
        for (const std::string& rcpt : message.recipients) ++seen[rcpt];
    }
    return seen;
}

class RetryE2e : public e2e::ServiceTest {
protected:
    RetryE2e() : ServiceTest("retry") {}

    std::vector<std::string> Environment(std::int64_t workers, unsigned short smtpPort, std::string_view limit,
                                         std::string_view delays) const {
        std::vector<std::string> environment = Settings(workers, e2e::ScriptedPeer(smtpPort)).environment;
        environment.push_back("RETRY_LIMIT=" + std::string(limit));
        environment.push_back("RETRY_DELAYS=" + std::string(delays));
        return environment;
    }

    static std::unique_ptr<ServiceProcess> Start(std::vector<std::string> environment) {
        return ServiceTest::Start({.environment = std::move(environment), .arguments = {}, .argv0 = {}});
    }

    static void Stop(ServiceProcess& service) { ExpectOrderlyStop(service, kStartTimeout); }

    bool WaitForReady(const std::string& queue, std::uint64_t count) const {
        return AwaitReady(queue, count, kRunTimeout);
    }

    rig::ProcessOutput Requeue(std::vector<std::string> args, std::string_view queue = {}) const {
        args.insert(args.begin(), EMAIL_REQUEUE_BINARY);
        const std::string name = queue.empty() ? queue_ : std::string(queue);
        auto ran = rig::RunProcess(args, {.environment = {"RABBITMQ_URL=" + Url(), "QUEUE_NAME=" + name}});
        EXPECT_TRUE(ran) << ran.error().Message();
        return ran ? *ran : rig::ProcessOutput{.exitStatus = -1, .out = {}, .err = {}};
    }
};

// A server that defers (451 at RCPT) every recipient whose command holds `argument`: a
// failure of the server's, which the delay queues space out.
smtptest::Script deferring(std::string argument) {
    smtptest::Script script;
    script.rules = {{.verb = "RCPT", .argument = std::move(argument), .reply = "451 4.7.1 try again later"}};
    return script;
}

// A server that refuses for good (550 at RCPT) every recipient whose command holds
// `argument`: a failure of the request's own, parked at once.
smtptest::Script refusing(std::string argument) {
    smtptest::Script script;
    script.rules = {{.verb = "RCPT", .argument = std::move(argument), .reply = "550 5.1.1 no such user"}};
    return script;
}

// 1,485 valid requests with 15 that the server keeps deferring among them, on a classic queue
// (few, since each of their failures holds the whole process in the server's backoff):
// every valid one is sent once while the bad ones wait in their delay queues instead of
// circling at the head of the queue, and the bad ones end in the failed queue after three
// attempts, spaced at least by the delays.
TEST_F(RetryE2e, BadRequestsWaitAsideAndEndParkedWhileTheRestIsSentOnce) {
    constexpr int kRequests = 1500;
    smtptest::ScriptedSmtpServer server(deferring("<bad"));
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    // The gaps below are read off the log's local times: in UTC they never jump, as they
    // would by an hour across a daylight-saving change.
    std::vector<std::string> environment = Environment(20, server.Port(), "3", "1s,2s");
    environment.push_back("TZ=UTC");
    auto service = Start(environment);
    ASSERT_TRUE(service);
    const auto began = Clock::now();

    std::vector<std::string> bodies;
    std::set<std::string> valid, bad;
    for (int i = 0; i < kRequests; ++i) {
        const bool isBad = i % 100 == 99;
        const std::string to = (isBad ? "bad" : "user") + std::to_string(i) + "@example.com";
        (isBad ? bad : valid).insert(to);
        bodies.push_back(ConfirmationRequest(to));
    }
    ASSERT_NO_FATAL_FAILURE(PublishEach(bodies));

    ASSERT_TRUE(server.WaitForMessages(valid.size(), kRunTimeout));
    const std::string failedQueue = queue_ + ".failed";
    ASSERT_TRUE(WaitForReady(failedQueue, bad.size()));
    const auto took = Clock::now() - began;
    EXPECT_EQ(Ready(queue_), 0u);
    EXPECT_EQ(Ready(queue_ + ".retry.1s"), 0u);
    EXPECT_EQ(Ready(queue_ + ".retry.2s"), 0u);
    Stop(*service);

    std::map<std::string, int> expectedSent;
    for (const std::string& to : valid) expectedSent["RCPT TO:<" + to + ">"] = 1;
    EXPECT_EQ(Recipients(server), expectedSent) << "every valid request sent, and once";

    auto parked = peer_->Browse(failedQueue);
    ASSERT_TRUE(parked) << parked.error().Message();
    std::set<std::string> parkedBodies;
    for (const rig::ReceivedMessage& message : *parked) {
        parkedBodies.insert(message.body);
        EXPECT_EQ(message.headers.at("x-attempt"), "3");
        EXPECT_THAT(message.headers.at("x-last-error"), testing::StartsWith("failed to send email: 451 4.7.1 try again later"));
        EXPECT_TRUE(message.headers.contains("x-first-failed-at"));
        EXPECT_EQ(message.deliveryMode, 2);
    }
    std::set<std::string> badBodies;
    for (const std::string& to : bad) badBodies.insert(ConfirmationRequest(to));
    EXPECT_EQ(parkedBodies, badBodies);

    // Each bad request's three attempts. The log's whole seconds bound a gap soundly: a
    // wait of at least d whole seconds always shows as d or more. The times the lines were
    // read are finer, but late by the reader's own waits on a busy machine, so they are
    // shown as figures only.
    const std::vector<std::string> lines = service->Messages();
    const auto arrivals = service->ArrivalTimes();
    const auto logged = service->LogSeconds();
    std::map<std::string, std::vector<std::size_t>> attempts;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        constexpr std::string_view kProcessing = "Processing email for: ";
        if (lines[i].starts_with(kProcessing) && lines[i].find("bad") == kProcessing.size())
            attempts[lines[i].substr(kProcessing.size())].push_back(i);
    }
    ASSERT_EQ(attempts.size(), bad.size());
    Clock::duration shortestFirstGap = 1h, shortestSecondGap = 1h;
    for (const auto& [to, at] : attempts) {
        ASSERT_EQ(at.size(), 3u) << to;
        EXPECT_GE(logged[at[1]] - logged[at[0]], 1) << to;
        EXPECT_GE(logged[at[2]] - logged[at[1]], 2) << to;
        shortestFirstGap = std::min(shortestFirstGap, arrivals[at[1]] - arrivals[at[0]]);
        shortestSecondGap = std::min(shortestSecondGap, arrivals[at[2]] - arrivals[at[1]]);
    }
    // What makes the gaps: each delay queue expires its messages after its delay.
    auto declared = broker_->Ctl({"list_queues", "-q", "--no-table-headers", "-p", vhost_->Name(), "name", "arguments"});
    ASSERT_TRUE(declared) << declared.error().Message();
    for (const auto& [delay, ttl] : {std::pair{".retry.1s\t", "1000"}, std::pair{".retry.2s\t", "2000"}}) {
        const std::size_t row = declared->find(queue_ + delay);
        ASSERT_NE(row, std::string::npos) << *declared;
        const std::string line = declared->substr(row, declared->find('\n', row) - row);
        EXPECT_THAT(line, HasSubstr("x-message-ttl"));
        EXPECT_THAT(line, HasSubstr(ttl));
    }
    const auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    EXPECT_EQ(count(" in 1s (attempt 2 of 3)"), static_cast<long>(bad.size()));
    EXPECT_EQ(count(" in 2s (attempt 3 of 3)"), static_cast<long>(bad.size()));
    EXPECT_EQ(count(" after 3 attempts: moved to " + failedQueue), static_cast<long>(bad.size()));
    EXPECT_EQ(count("Worker "), static_cast<long>(valid.size() + 3 * bad.size()));  // success or failure line each
    std::printf("[ figures  ] %d requests, 20 workers: all settled in %.1f s; shortest gaps as read %.3f s and %.3f s\n",
                kRequests, std::chrono::duration<double>(took).count(),
                std::chrono::duration<double>(shortestFirstGap).count(),
                std::chrono::duration<double>(shortestSecondGap).count());
}

// With reconnection on, the broker closes the service's connection while workers copy
// refused requests to the failed queue and acknowledge the rest. A copy whose confirmation
// died with the connection counts as not made: its delivery was not acknowledged, the
// broker requeued it, and it is tried again on the new connection. The second half of the
// requests is published only after the close, so however fast the machine, work is left
// for the new connection. Every request ends sent or parked, none lost; a duplicate (a copy
// or a send whose ack died) is counted.
TEST_F(RetryE2e, WithReconnectionAForcedCloseMidRetryLosesNoRequest) {
    constexpr int kRequests = 600;
    smtptest::ScriptedSmtpServer server(refusing("<bad"));
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    auto environment = Environment(20, server.Port(), "2", "1s");
    environment.push_back("RABBITMQ_RECONNECT=true");
    auto service = Start(environment);
    ASSERT_TRUE(service);

    std::vector<std::string> bodies;
    std::set<std::string> valid, bad;
    for (int i = 0; i < kRequests; ++i) {
        const bool isBad = i % 3 == 2;
        const std::string to = (isBad ? "bad" : "user") + std::to_string(i) + "@example.com";
        (isBad ? bad : valid).insert(to);
        bodies.push_back(ConfirmationRequest(to));
    }
    const std::vector<std::string> firstHalf(bodies.begin(), bodies.begin() + kRequests / 2);
    const std::vector<std::string> secondHalf(bodies.begin() + kRequests / 2, bodies.end());
    ASSERT_NO_FATAL_FAILURE(PublishEach(firstHalf));

    // Under way: some sent and some copies made.
    ASSERT_TRUE(server.WaitForMessages(40, kRunTimeout));
    ASSERT_TRUE(service->WaitForMessage(": the request cannot succeed as it is", kRunTimeout));
    const auto listed = broker_->Ctl({"list_connections", "-q", "--no-table-headers", "pid", "vhost"});
    ASSERT_TRUE(listed) << listed.error().Message();
    const std::size_t tab = listed->find("\t" + vhost_->Name());
    ASSERT_NE(tab, std::string::npos) << *listed;
    const std::size_t rowStart = listed->rfind('\n', tab);
    const std::string pid = listed->substr(rowStart == std::string::npos ? 0 : rowStart + 1,
                                           tab - (rowStart == std::string::npos ? 0 : rowStart + 1));
    const std::size_t sentAtClose = server.Messages().size();
    ASSERT_TRUE(broker_->Ctl({"close_connection", pid, "test closes it"}));
    ASSERT_NO_FATAL_FAILURE(PublishEach(secondHalf));
    ASSERT_TRUE(service->WaitForMessage("Reconnected to RabbitMQ at ", kRunTimeout))
        << testing::PrintToString(service->Messages());

    const std::string failedQueue = queue_ + ".failed";
    ASSERT_TRUE(server.WaitForMessages(valid.size(), kRunTimeout));
    const auto everyValidSent = [&] {
        std::set<std::string> seen;
        for (const auto& [rcpt, times] : Recipients(server)) seen.insert(rcpt);
        return std::ranges::all_of(valid, [&](const std::string& to) { return seen.contains("RCPT TO:<" + to + ">"); });
    };
    const auto deadline = Clock::now() + kRunTimeout;
    while (Clock::now() < deadline && !(everyValidSent() && Ready(failedQueue) >= bad.size() && Ready(queue_) == 0)) {
        std::this_thread::sleep_for(200ms);
    }
    Stop(*service);
    EXPECT_EQ(service->CountMessages("Lost connection to RabbitMQ: "), 1u);

    std::set<std::string> sent;
    int duplicateSends = 0;
    for (const auto& [rcpt, times] : Recipients(server)) {
        sent.insert(rcpt);
        duplicateSends += times - 1;
    }
    for (const std::string& to : valid) EXPECT_TRUE(sent.contains("RCPT TO:<" + to + ">")) << to << " lost";
    auto parked = peer_->Browse(failedQueue);
    ASSERT_TRUE(parked) << parked.error().Message();
    std::map<std::string, int> parkedBodies;
    for (const rig::ReceivedMessage& message : *parked) ++parkedBodies[message.body];
    int duplicateCopies = 0;
    for (const std::string& to : bad) {
        const int copies = parkedBodies[ConfirmationRequest(to)];
        EXPECT_GE(copies, 1) << to << " lost";
        duplicateCopies += std::max(copies - 1, 0);
    }
    EXPECT_EQ(parkedBodies.size(), bad.size()) << "something parked that was never bad";
    EXPECT_EQ(Ready(queue_), 0u);
    // A duplicate needs a delivery that was mid-way when the connection went: at most one
    // per worker.
    EXPECT_LE(duplicateSends + duplicateCopies, 20);
    std::printf("[ figures  ] %d requests, close after %zu sent: %d sent twice, %d parked twice\n", kRequests,
                sentAtClose, duplicateSends, duplicateCopies);
}

// Requests parked because the SMTP server refused their recipient go back with
// email-requeue --error "550" once it takes them; a dry run moves nothing; the others stay.
TEST_F(RetryE2e, TheReplayToolMovesBackWhatTheFilterNamesOnceTheServerTakesThem) {
    smtptest::Script script;
    script.rules = {{.verb = "RCPT", .reply = "550 5.1.1 no such user", .untilReleased = true}};
    smtptest::ScriptedSmtpServer server(script);
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    auto service = Start(Environment(5, server.Port(), "2", "1s"));
    ASSERT_TRUE(service);

    std::vector<std::string> bodies;
    std::set<std::string> refused;
    for (int i = 0; i < 20; ++i) {
        refused.insert("refused" + std::to_string(i) + "@example.com");
        bodies.push_back(ConfirmationRequest("refused" + std::to_string(i) + "@example.com"));
    }
    for (int i = 0; i < 5; ++i) {
        bodies.push_back(
            ConfirmationRequest("bad" + std::to_string(i) + "@example.com", e2e::kConfirmationSubject, "newsletter"));
    }
    bodies.emplace_back("not a request");
    ASSERT_NO_FATAL_FAILURE(PublishEach(bodies));
    const std::string failedQueue = queue_ + ".failed";
    ASSERT_TRUE(WaitForReady(failedQueue, 26));
    EXPECT_TRUE(server.Messages().empty());
    server.ReleaseHeld();

    const rig::ProcessOutput listed = Requeue({});
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("TO\tATTEMPTS\tFIRST FAILED\tLAST ERROR\n"));
    EXPECT_THAT(listed.out, HasSubstr("refused7@example.com\t1\t"));  // parked at its first refusal
    EXPECT_THAT(listed.out, HasSubstr("(undecodable)\t1\t"));
    EXPECT_THAT(listed.out, HasSubstr("\n26 messages in " + failedQueue + "\n"));

    const rig::ProcessOutput dryRun = Requeue({"move", "--dry-run", "--error", "550"});
    EXPECT_EQ(dryRun.exitStatus, 0) << dryRun.err;
    EXPECT_THAT(dryRun.out, HasSubstr("\nWould move 20 of 26 messages from " + failedQueue + " to " + queue_ + "\n"));
    EXPECT_EQ(Ready(failedQueue), 26u);
    EXPECT_EQ(Ready(queue_), 0u);

    const rig::ProcessOutput moved = Requeue({"move", "--error", "550"});
    EXPECT_EQ(moved.exitStatus, 0) << moved.err;
    EXPECT_THAT(moved.out, HasSubstr("\nMoved 20 of 26 messages from " + failedQueue + " to " + queue_ + "\n"));
    ASSERT_TRUE(server.WaitForMessages(refused.size(), kRunTimeout));
    EXPECT_TRUE(WaitForReady(queue_, 0));
    Stop(*service);

    std::map<std::string, int> expectedSent;
    for (const std::string& to : refused) expectedSent["RCPT TO:<" + to + ">"] = 1;
    EXPECT_EQ(Recipients(server), expectedSent);
    auto parked = peer_->Browse(failedQueue);
    ASSERT_TRUE(parked) << parked.error().Message();
    ASSERT_EQ(parked->size(), 6u);
    for (const rig::ReceivedMessage& message : *parked) {
        EXPECT_THAT(message.headers.at("x-last-error"), testing::Not(HasSubstr("550")));
    }
}

// On a quorum queue, with the broker-policy recipe (a delivery limit and a dead-letter
// target) in place as well, and its limit set below RETRY_LIMIT on purpose: each failed
// attempt acknowledges its delivery and the next attempt is a new message, so the
// delivery limit never fires and every bad request is parked after RETRY_LIMIT attempts.
TEST_F(RetryE2e, OnAQuorumQueueTheRetryLimitActsBeforeTheDeliveryLimit) {
    auto created = rig::ScopedVhost::Create(*broker_, "retry-quorum", "quorum");
    ASSERT_TRUE(created) << created.error().Message();
    vhost_.emplace(std::move(*created));
    peer_.emplace(*broker_, vhost_->Name());
    const std::string rejected = queue_ + ".rejected";
    const auto declared = peer_->DeclareQueue(rejected, true);
    ASSERT_TRUE(declared) << declared.error().Message();
    const std::string policy =
        R"({"delivery-limit":1,"dead-letter-exchange":"","dead-letter-routing-key":")" + rejected + R"("})";
    const auto set =
        broker_->Ctl({"set_policy", "-p", vhost_->Name(), "limits", "^" + queue_ + "$", policy, "--apply-to", "queues"});
    ASSERT_TRUE(set) << set.error().Message();

    smtptest::ScriptedSmtpServer server(deferring("<bad"));
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    auto service = Start(Environment(4, server.Port(), "3", "1s"));
    ASSERT_TRUE(service);
    std::vector<std::string> bodies;
    std::map<std::string, int> expectedSent;
    for (int i = 0; i < 10; ++i) {
        const std::string to = "user" + std::to_string(i) + "@example.com";
        expectedSent["RCPT TO:<" + to + ">"] = 1;
        bodies.push_back(ConfirmationRequest(to));
        if (i % 2 == 0) bodies.push_back(ConfirmationRequest("bad" + std::to_string(i) + "@example.com"));
    }
    bodies.emplace_back("not a request");
    ASSERT_NO_FATAL_FAILURE(PublishEach(bodies));

    const std::string failedQueue = queue_ + ".failed";
    ASSERT_TRUE(server.WaitForMessages(expectedSent.size(), kRunTimeout));
    ASSERT_TRUE(WaitForReady(failedQueue, 6));
    Stop(*service);
    EXPECT_EQ(Recipients(server), expectedSent);
    EXPECT_EQ(Ready(queue_), 0u);
    EXPECT_EQ(Ready(rejected), 0u) << "the delivery limit took a request";

    auto parked = peer_->Browse(failedQueue);
    ASSERT_TRUE(parked) << parked.error().Message();
    std::multiset<std::string> attempts;
    for (const rig::ReceivedMessage& message : *parked) attempts.insert(message.headers.at("x-attempt"));
    EXPECT_EQ(attempts, (std::multiset<std::string>{"1", "3", "3", "3", "3", "3"}));  // undecodable: one

    // The request queue and the failed queue took the vhost's type; the delay queue is quorum anyway.
    auto types = broker_->Ctl({"list_queues", "-q", "--no-table-headers", "-p", vhost_->Name(), "name", "type"});
    ASSERT_TRUE(types) << types.error().Message();
    for (const std::string& name : {queue_, failedQueue, queue_ + ".retry.1s"})
        EXPECT_THAT(*types, HasSubstr(name + "\tquorum\n"));
}

TEST_F(RetryE2e, TheReplayToolFailsAsAUnixToolDoes) {
    const rig::ProcessOutput usage = Requeue({"move", "--bogus"});
    EXPECT_EQ(usage.exitStatus, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err,
              "email-requeue: unknown argument \"--bogus\"\nTry 'email-requeue --help' for more information.\n");

    const rig::ProcessOutput help = Requeue({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_THAT(help.out, testing::StartsWith("Usage: email-requeue"));

    const rig::ProcessOutput missing = Requeue({}, "no_such_queue");
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_THAT(missing.err, testing::StartsWith("email-requeue: no queue no_such_queue.failed: Exception (404)"));
}

}  // namespace
