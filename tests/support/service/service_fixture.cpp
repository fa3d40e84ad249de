#include "service_fixture.hpp"

#include <signal.h>

#include <gmock/gmock.h>

#include <regex>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A bound for a start gone wrong; a working service starts in well under a second.
constexpr auto kStartTimeout = 20s;

}  // namespace

SmtpPeer PostfixPeer(const rig::PostfixSettings& settings) {
    return {settings.host, settings.submissionPort, settings.user, settings.password, settings.caDir + "/ca.pem"};
}

SmtpPeer ScriptedPeer(std::uint16_t port) { return {"127.0.0.1", port, "velmora", "secret", ""}; }

void ServiceTest::SetUp() {
    auto broker = rig::Broker::FromEnvironment();
    ASSERT_TRUE(broker) << broker.error().Message();
    broker_.emplace(*broker);
    auto vhost = rig::ScopedVhost::Create(*broker_, vhostPrefix_);
    ASSERT_TRUE(vhost) << vhost.error().Message();
    vhost_.emplace(std::move(*vhost));
    queue_ = rig::UniqueName("requests");
    peer_.emplace(*broker_, vhost_->Name());
}

std::string ServiceTest::Url() const { return broker_->AmqpUrl("guest", "guest", vhost_->Name()); }

void PostfixServiceTest::SetUp() {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    auto postfix = rig::Postfix::FromEnvironment();
    ASSERT_TRUE(postfix) << postfix.error().Message();
    postfix_.emplace(*postfix);
}

ServiceProcess::Options ServiceTest::Settings(std::int64_t workers, const SmtpPeer& smtp) const {
    ServiceProcess::Options options;
    options.environment = {
        "RABBITMQ_URL=" + Url(),
        "QUEUE_NAME=" + queue_,
        "MAX_WORKERS=" + std::to_string(workers),
        "SMTP_HOST=" + smtp.host,
        "SMTP_PORT=" + std::to_string(smtp.port),
        "SMTP_USER=" + smtp.user,
        "SMTP_PASS=" + smtp.password,
        "SMTP_FROM=no-reply@velmora.example",
    };
    if (!smtp.caFile.empty()) options.environment.push_back("SSL_CERT_FILE=" + smtp.caFile);
    return options;
}

std::unique_ptr<ServiceProcess> ServiceTest::Start(ServiceProcess::Options options) {
    auto spawned = ServiceProcess::Spawn(EMAIL_SERVICE_BINARY, std::move(options));
    if (!spawned) {
        ADD_FAILURE() << spawned.error().Message();
        return nullptr;
    }
    std::unique_ptr<ServiceProcess> service = std::move(*spawned);
    if (!service->WaitForMessage("Email service started successfully", kStartTimeout) ||
        !service->WaitUntilCatching({SIGINT, SIGTERM}, kStartTimeout)) {
        ADD_FAILURE() << "the service did not start; it wrote:\n" << testing::PrintToString(service->Messages());
        return nullptr;
    }
    return service;
}

void ServiceTest::ExpectOrderlyStop(ServiceProcess& service, std::chrono::milliseconds timeout) {
    service.Signal(SIGTERM);
    const auto status = service.WaitForExit(timeout);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(DescribeStatus(*status), "exit status 0");
    EXPECT_THAT(service.BadLines(), testing::IsEmpty());
}

void ServiceTest::PublishEach(const std::vector<std::string>& bodies) const {
    const auto published = peer_->PublishEach(
        queue_, bodies, {.exchange = "", .contentType = "application/json", .persistent = true, .headers = {}});
    ASSERT_TRUE(published) << published.error().Message();
}

std::uint64_t ServiceTest::Ready(const std::string& queue) const {
    const auto state = peer_->InspectQueue(queue);
    EXPECT_TRUE(state) << state.error().Message();
    return state ? state->messages : 0;
}

bool ServiceTest::AwaitReady(const std::string& queue, std::uint64_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Ready(queue) == count) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::optional<QueueCounts> ServiceTest::Counts() const {
    auto listed = broker_->Ctl({"list_queues", "-q", "--no-table-headers", "-p", vhost_->Name(), "name",
                                "messages_ready", "messages_unacknowledged", "consumers"});
    if (!listed) {
        ADD_FAILURE() << listed.error().Message();
        return std::nullopt;
    }
    static const std::regex row(R"(^(\S+)\t(\d+)\t(\d+)\t(\d+)$)");
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, row) && match[1] == queue_) {
            return QueueCounts{std::stoull(match[2]), std::stoull(match[3]), std::stoull(match[4])};
        }
    }
    return std::nullopt;
}

bool ServiceTest::AwaitSettled(std::chrono::milliseconds timeout) const {
    return WaitForCounts([](const QueueCounts& c) { return c.ready == 0 && c.unacknowledged == 0; }, timeout);
}

}  // namespace e2e
