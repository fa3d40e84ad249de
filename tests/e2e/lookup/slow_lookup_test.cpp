// The service behind a name server that answers every query 200 ms late, reached from a
// mount namespace of its own whose /etc/resolv.conf names that server (the machine's own
// file is never touched). The broker and the SMTP server are both given by name, so every
// connection the service opens starts with a slow lookup: the workers' lookups must wait
// side by side, not one behind another.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rig/rig.hpp"
#include "service_process.hpp"
#include "smtp/scripted_smtp_server.hpp"

namespace {

using namespace std::chrono_literals;

// Bounds against hangs, never measurements.
constexpr auto kStartTimeout = 20s;
constexpr auto kSendTimeout = 120s;

constexpr int kWorkers = 20;
constexpr int kRequests = 100;
constexpr const char* kDelay = "0.2";
// The test CA's certificate for a host other than localhost; the slow name server maps
// the name to 127.0.0.1.
constexpr const char* kHost = "wrong.example";

struct NameServerStats {
    long aQueries = 0;
    long mostAWaiting = 0;
};

std::optional<NameServerStats> readStats(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    std::smatch queries;
    std::smatch waiting;
    if (!std::regex_search(json, queries, std::regex(R"("a_queries": (\d+))")) ||
        !std::regex_search(json, waiting, std::regex(R"("most_a_waiting": (\d+))"))) {
        return std::nullopt;
    }
    return NameServerStats{std::stol(queries[1]), std::stol(waiting[1])};
}

// The stats file appears once the server's socket is bound.
bool waitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct SendRun {
    double startSeconds = 0;  // from the spawn to the start line
    double seconds = 0;       // from the spawn to the last message at the SMTP server
    NameServerStats stats;
};

class SlowNameServer : public testing::Test {
protected:
    void SetUp() override {
        auto broker = rig::Broker::FromEnvironment();
        ASSERT_TRUE(broker) << broker.error().Message();
        broker_.emplace(*broker);
        auto vhost = rig::ScopedVhost::Create(*broker_, "lookup");
        ASSERT_TRUE(vhost) << vhost.error().Message();
        vhost_.emplace(std::move(*vhost));
        auto ca = rig::TestCa::FromEnvironment();
        ASSERT_TRUE(ca) << ca.error().Message();
        ca_ = *ca;
        const auto rigDir = rig::RigDirFromEnvironment();
        ASSERT_TRUE(rigDir) << rigDir.error().Message();
        dir_ = *rigDir + "/lookup-" + std::to_string(::getpid());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // The service sends kRequests, all queued before it starts so that every worker gets
    // one at once and starts its lookup with the others, behind a name server that
    // answers `delay` seconds late.
    std::optional<SendRun> sendAll(const std::string& delay) {
        const std::string queue = rig::UniqueName("requests");
        const auto published = rig::RunChecked({"/usr/bin/python3", EMAIL_PUBLISH,
                                                broker_->AmqpUrl("guest", "guest", vhost_->Name()), queue,
                                                std::to_string(kRequests)});
        if (!published) {
            ADD_FAILURE() << published.error().Message();
            return std::nullopt;
        }

        smtptest::Script script;
        script.extensions = {"8BITMIME", "STARTTLS", "AUTH PLAIN"};
        script.certificateChainFile = ca_.otherCert;
        script.privateKeyFile = ca_.otherKey;
        smtptest::ScriptedSmtpServer smtp(script);
        if (!smtp.Started()) {
            ADD_FAILURE() << smtp.Started().error().Message();
            return std::nullopt;
        }

        // A loopback address of this run's own, on the port resolv.conf requires.
        const pid_t pid = ::getpid();
        const std::string nameServer =
            "127.53." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
        const std::string statsFile = dir_ + "/stats.json";
        const std::string resolvConf = dir_ + "/resolv.conf";
        std::filesystem::remove(statsFile);
        std::ofstream(resolvConf) << "nameserver " << nameServer << "\n";

        e2e::ServiceProcess::Options dnsOptions;
        dnsOptions.arguments = {EMAIL_NAME_SERVER, "--delay", delay, "--stats", statsFile,
                                "--a", std::string(kHost) + "=127.0.0.1", nameServer};
        auto dns = e2e::ServiceProcess::Spawn("/usr/bin/python3", dnsOptions);
        if (!dns) {
            ADD_FAILURE() << dns.error().Message();
            return std::nullopt;
        }
        if (!waitForFile(statsFile)) {
            ADD_FAILURE() << "the name server did not start: " << testing::PrintToString((*dns)->BadLines());
            return std::nullopt;
        }

        e2e::ServiceProcess::Options options;
        options.arguments = {EMAIL_PRIVATE_RESOLV_CONF, resolvConf, EMAIL_SERVICE_BINARY};
        options.environment = {
            "RABBITMQ_URL=amqp://guest:guest@" + std::string(kHost) + ":" + std::to_string(broker_->AmqpPort()) + "/" +
                vhost_->Name(),
            "QUEUE_NAME=" + queue,
            "MAX_WORKERS=" + std::to_string(kWorkers),
            std::string("SMTP_HOST=") + kHost,
            "SMTP_PORT=" + std::to_string(smtp.Port()),
            "SMTP_USER=velmora",
            "SMTP_PASS=secret",
            "SMTP_FROM=no-reply@velmora.example",
            "SSL_CERT_FILE=" + ca_.caCert,
        };
        const auto started = std::chrono::steady_clock::now();
        auto spawned = e2e::ServiceProcess::Spawn("/bin/sh", options);
        if (!spawned) {
            ADD_FAILURE() << spawned.error().Message();
            return std::nullopt;
        }
        auto& service = **spawned;
        if (!service.WaitForMessage("Email service started successfully", kStartTimeout)) {
            ADD_FAILURE() << "the service did not start: " << testing::PrintToString(service.Messages())
                          << testing::PrintToString(service.BadLines());
            return std::nullopt;
        }
        const double startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!smtp.WaitForMessages(kRequests, kSendTimeout)) {
            ADD_FAILURE() << smtp.Messages().size() << " messages arrived; the service wrote "
                          << testing::PrintToString(service.Messages()) << testing::PrintToString(service.BadLines());
            return std::nullopt;
        }
        SendRun run;
        run.startSeconds = startSeconds;
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(service.WaitForCount("Successfully sent email to ", kRequests, kSendTimeout));
        for (const auto& session : smtp.Sessions()) EXPECT_TRUE(session.tls);

        service.Signal(SIGTERM);
        const auto status = service.WaitForExit(kStartTimeout);
        EXPECT_TRUE(status) << "still running after SIGTERM";
        if (status) {
            EXPECT_EQ(e2e::DescribeStatus(*status), "exit status 0");
        }
        EXPECT_TRUE(service.BadLines().empty()) << testing::PrintToString(service.BadLines());

        const auto stats = readStats(statsFile);
        if (!stats) {
            ADD_FAILURE() << "no statistics from the name server";
            return std::nullopt;
        }
        run.stats = *stats;
        return run;
    }

    std::optional<rig::Broker> broker_;
    std::optional<rig::ScopedVhost> vhost_;
    rig::TestCa ca_;
    std::string dir_;
};

// Beside the slow name server, the same run with one that answers at once, whose time is
// the dialogues' alone: with lookups side by side the slow run takes about
// kRequests / kWorkers delays longer, one behind another it would take kRequests delays.
// The quick run goes before and after it, since a test process's first run is slower.
TEST_F(SlowNameServer, LookupsOfAllWorkersWaitSideBySide) {
    const auto quickBefore = sendAll("0");
    ASSERT_TRUE(quickBefore);
    const auto slow = sendAll(kDelay);
    ASSERT_TRUE(slow);
    const auto quickAfter = sendAll("0");
    ASSERT_TRUE(quickAfter);
    auto describe = [](const SendRun& run) {
        std::ostringstream text;
        text << "started after " << run.startSeconds << " s, all sent after " << run.seconds << " s";
        return text.str();
    };
    std::cout << kRequests << " sends, " << kWorkers << " workers. Name server answering at once: "
              << describe(*quickBefore) << "; after " << kDelay << " s: " << describe(*slow)
              << "; at once again: " << describe(*quickAfter) << ". " << slow->stats.mostAWaiting << " of the slow one's "
              << slow->stats.aQueries << " queries waited at once\n";
    // One for the broker, then one per connection to the SMTP server.
    EXPECT_GE(slow->stats.aQueries, kRequests + 1);
    // Lookups one behind another would never have two queries waiting.
    EXPECT_GT(slow->stats.mostAWaiting, 1);
}

}  // namespace
