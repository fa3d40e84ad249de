#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rig/rig.hpp"
#include "service_process.hpp"

namespace e2e {

// The SMTP server the service is set to submit to.
struct SmtpPeer {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    std::string caFile;  // SSL_CERT_FILE, the only trusted roots; empty leaves it unset
};

// The rig's Postfix: its submission port, the account Dovecot knows, the test CA.
SmtpPeer PostfixPeer(const rig::PostfixSettings& settings);
// A scripted SMTP server on loopback `port`, which takes any account.
SmtpPeer ScriptedPeer(std::uint16_t port);

// A queue as the broker counts it.
struct QueueCounts {
    std::uint64_t ready = 0;
    std::uint64_t unacknowledged = 0;  // delivered to a consumer, not yet settled
    std::uint64_t consumers = 0;
};

// A test of the service binary against the rig's shared broker: a vhost (named after
// `vhostPrefix`) and a queue of the test's own, and an independent AMQP client on them.
class ServiceTest : public testing::Test {
protected:
    explicit ServiceTest(std::string vhostPrefix) : vhostPrefix_(std::move(vhostPrefix)) {}
    void SetUp() override;

    // The guest's URL of the test's vhost.
    std::string Url() const;
    // The whole environment of a service with `workers` workers on the test's queue that
    // submits to `smtp` from no-reply@velmora.example.
    ServiceProcess::Options Settings(std::int64_t workers, const SmtpPeer& smtp) const;

    // Spawns the service and waits until it consumes and catches SIGINT and SIGTERM; null,
    // with a failure, otherwise.
    static std::unique_ptr<ServiceProcess> Start(ServiceProcess::Options options);
    // SIGTERM, then exit status 0 within `timeout` and no line out of the log's form.
    static void ExpectOrderlyStop(ServiceProcess& service, std::chrono::milliseconds timeout);

    // The bodies to the test's queue, in order, persistent, as JSON.
    void PublishEach(const std::vector<std::string>& bodies) const;
    // The ready messages of `queue`, from the independent client.
    std::uint64_t Ready(const std::string& queue) const;
    // Waits until `queue` holds `count` ready messages; false past `timeout`.
    bool AwaitReady(const std::string& queue, std::uint64_t count, std::chrono::milliseconds timeout) const;
    // The test queue's counts, from the broker's own; nothing while the broker lists no
    // such queue, and nothing with a failure when it cannot be asked.
    std::optional<QueueCounts> Counts() const;
    // Polls the broker until `accept` holds for the queue's counts; false past `timeout`.
    template <class Accept>
    bool WaitForCounts(Accept accept, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto counts = Counts(); counts && accept(*counts)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Waits until every request is settled: none ready, none delivered and unacknowledged.
    bool AwaitSettled(std::chrono::milliseconds timeout) const;

    std::optional<rig::Broker> broker_;
    std::optional<rig::ScopedVhost> vhost_;
    std::string queue_;
    std::optional<rig::Peer> peer_;

private:
    std::string vhostPrefix_;
};

// A ServiceTest whose service submits to the rig's Postfix.
class PostfixServiceTest : public ServiceTest {
protected:
    using ServiceTest::ServiceTest;
    void SetUp() override;

    // The whole environment of a service with `workers` workers that submits to the rig's
    // submission port as its account (PostfixPeer).
    ServiceProcess::Options PostfixSettings(std::int64_t workers) const {
        return Settings(workers, PostfixPeer(postfix_->Settings()));
    }

    std::optional<rig::Postfix> postfix_;
};

}  // namespace e2e
