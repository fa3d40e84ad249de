#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "rig/rig.hpp"

// The rig's broker as the service's tests use it: both listeners carry AMQP, the
// independent client round-trips messages, vhosts and users work, and the node listens on
// loopback only. Tests share the default vhost and keep apart by queue name; each ctest
// case is its own process, so a vhost per suite would cost a rabbitmqctl run per test.
namespace {

rig::Broker RequireBroker() {
    auto broker = rig::Broker::FromEnvironment();
    if (!broker) {
        ADD_FAILURE() << broker.error().Message();
        return rig::Broker(rig::BrokerSettings{});
    }
    return *broker;
}

struct TransportCase {
    const char* name;
    rig::Transport transport;
    bool clientCertificate;
    friend void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }
};

class rig_broker_transport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(rig_broker_transport, PublishedMessageReadsBackWhole) {
    const rig::Broker broker = RequireBroker();
    ASSERT_FALSE(HasFailure());
    rig::PeerOptions options{.transport = GetParam().transport};
    if (GetParam().clientCertificate) {
        auto ca = broker.Ca();
        ASSERT_TRUE(ca) << ca.error().Message();
        options.clientCert = ca->clientCert;
        options.clientKey = ca->clientKey;
    }
    const rig::Peer peer(broker, "/", options);
    const std::string queue = rig::UniqueName("rig-roundtrip");
    ASSERT_TRUE(peer.DeclareQueue(queue, true));

    // JSON with UTF-8, then a NUL, CR LF and a byte that is no UTF-8: nothing may be lost or changed.
    static constexpr char kRaw[] = "{\"to\":\"ana@example.com\",\"name\":\"Ana \xC3\xA7\"}\0\r\n\xFF";
    const std::string body(kRaw, sizeof kRaw - 1);
    const rig::Publishing publishing{
        .exchange = "", .contentType = "application/json", .persistent = true, .headers = {{"attempt", "1"}}};
    const auto published = peer.Publish(queue, body, publishing);
    ASSERT_TRUE(published) << published.error().Message();

    const auto got = peer.Get(queue);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value()) << "the queue was empty";
    const rig::ReceivedMessage& message = **got;
    EXPECT_EQ(message.body, body);
    EXPECT_EQ(message.contentType, "application/json");
    EXPECT_EQ(message.deliveryMode, 2);
    EXPECT_EQ(message.routingKey, queue);
    EXPECT_EQ(message.headers, (std::map<std::string, std::string>{{"attempt", "1"}}));
    EXPECT_FALSE(message.redelivered);

    const auto after = peer.Get(queue);
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_FALSE(after->has_value()) << "the acknowledged message is still queued";
    EXPECT_TRUE(peer.DeleteQueue(queue));
}

INSTANTIATE_TEST_SUITE_P(rig, rig_broker_transport,
                         ::testing::Values(TransportCase{"amqp", rig::Transport::Plain, false},
                                           TransportCase{"amqps", rig::Transport::Tls, false},
                                           TransportCase{"amqps_client_certificate", rig::Transport::Tls, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(rig_broker, RequeuedMessageComesBackRedelivered) {
    const rig::Peer peer(RequireBroker(), "/");
    ASSERT_FALSE(HasFailure());
    const std::string queue = rig::UniqueName("rig-requeue");
    ASSERT_TRUE(peer.DeclareQueue(queue, false));
    ASSERT_TRUE(peer.Publish(queue, "again"));

    const auto first = peer.Get(queue, rig::Settle::Requeue);
    ASSERT_TRUE(first && first->has_value());
    EXPECT_FALSE((*first)->redelivered);
    const auto second = peer.Get(queue);
    ASSERT_TRUE(second && second->has_value()) << "the requeued message did not come back";
    EXPECT_EQ((*second)->body, "again");
    EXPECT_TRUE((*second)->redelivered);
    EXPECT_TRUE(peer.DeleteQueue(queue));
}

TEST(rig_broker, QueueInspectPurgeDelete) {
    const rig::Peer peer(RequireBroker(), "/");
    ASSERT_FALSE(HasFailure());
    const std::string queue = rig::UniqueName("rig-lifecycle");
    ASSERT_TRUE(peer.DeclareQueue(queue, true));
    ASSERT_TRUE(peer.Publish(queue, "one"));
    ASSERT_TRUE(peer.Publish(queue, "two"));

    auto state = peer.InspectQueue(queue);
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_TRUE(state->exists);
    EXPECT_EQ(state->messages, 2u);
    EXPECT_EQ(state->consumers, 0u);

    const auto purged = peer.PurgeQueue(queue);
    ASSERT_TRUE(purged) << purged.error().Message();
    EXPECT_EQ(*purged, 2u);
    ASSERT_TRUE(peer.DeleteQueue(queue));
    state = peer.InspectQueue(queue);
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_FALSE(state->exists);
}

// A message no queue takes would vanish silently; a test must learn of it instead.
TEST(rig_broker, PublishingToAMissingQueueFails) {
    const rig::Peer peer(RequireBroker(), "/");
    ASSERT_FALSE(HasFailure());
    const auto published = peer.Publish(rig::UniqueName("rig-nowhere"), "lost");
    ASSERT_FALSE(published);
    EXPECT_NE(published.error().Message().find("Unroutable"), std::string::npos) << published.error().Message();
}

TEST(rig_broker, VhostAndUserWithPermissions) {
    const rig::Broker broker = RequireBroker();
    ASSERT_FALSE(HasFailure());
    auto vhost = rig::ScopedVhost::Create(broker, "rig-smoke");
    ASSERT_TRUE(vhost) << vhost.error().Message();
    const std::string user = rig::UniqueName("rig-user");
    const std::string password = "p@ss:w/rd %1";  // every character a URL must encode
    ASSERT_TRUE(broker.CreateUser(user, password, vhost->Name()));

    const auto permissions = broker.Ctl({"-q", "list_permissions", "-p", vhost->Name()});
    ASSERT_TRUE(permissions) << permissions.error().Message();
    EXPECT_NE(permissions->find(user), std::string::npos) << *permissions;

    for (const rig::Transport transport : {rig::Transport::Plain, rig::Transport::Tls}) {
        const rig::Peer peer(broker, vhost->Name(), {.user = user, .password = password, .transport = transport});
        const std::string queue = rig::UniqueName("rig-own");
        ASSERT_TRUE(peer.DeclareQueue(queue, true));
        ASSERT_TRUE(peer.Publish(queue, "mine"));
        const auto got = peer.Get(queue);
        ASSERT_TRUE(got && got->has_value()) << (got ? "empty queue" : got.error().Message());
        EXPECT_EQ((*got)->body, "mine");
    }

    const auto badPassword =
        rig::Peer(broker, vhost->Name(), {.user = user, .password = "wrong"}).InspectQueue("any");
    ASSERT_FALSE(badPassword);
    EXPECT_NE(badPassword.error().Message().find("ACCESS_REFUSED"), std::string::npos)
        << badPassword.error().Message();
    const auto otherVhost = rig::Peer(broker, "/", {.user = user, .password = password}).InspectQueue("any");
    EXPECT_FALSE(otherVhost) << "a user with no permission on / opened it";

    EXPECT_TRUE(broker.DeleteUser(user));
}

TEST(rig_broker, CtlFailureCarriesWhatRabbitmqctlSaid) {
    const rig::Broker broker = RequireBroker();
    ASSERT_FALSE(HasFailure());
    const std::string vhost = rig::UniqueName("rig-absent");
    const auto deleted = broker.DeleteVhost(vhost);
    ASSERT_FALSE(deleted);
    EXPECT_NE(deleted.error().Message().find("does not exist"), std::string::npos) << deleted.error().Message();
}

TEST(rig_broker, EveryListenerIsOnLoopback) {
    const rig::Broker broker = RequireBroker();
    ASSERT_FALSE(HasFailure());
    const auto status = broker.Ctl({"-q", "status"});
    ASSERT_TRUE(status) << status.error().Message();
    std::istringstream lines(*status);
    int listeners = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Interface: ")) {
            ++listeners;
            EXPECT_TRUE(line.starts_with("Interface: 127.0.0.1, ")) << line;
        }
    }
    EXPECT_NE(status->find("port: " + std::to_string(broker.AmqpPort()) + ", protocol: amqp,"), std::string::npos)
        << *status;
    EXPECT_NE(status->find("port: " + std::to_string(broker.AmqpsPort()) + ", protocol: amqp/ssl,"),
              std::string::npos)
        << *status;
    EXPECT_EQ(listeners, 3) << "amqp, amqps and the node's distribution port, and nothing else:\n" << *status;
}

// The TLS listener asks for a client certificate and checks one it gets: a certificate
// from another CA is refused, though none at all is accepted (the amqps case above).
// TLS 1.2 puts the server's verdict inside the handshake; under TLS 1.3 the alert races the
// client's first write and may surface as a reset instead.
TEST(rig_broker, ClientCertificateFromAnotherCaIsRefused) {
    const rig::Broker broker = RequireBroker();
    ASSERT_FALSE(HasFailure());
    const auto ca = broker.Ca();
    ASSERT_TRUE(ca) << ca.error().Message();
    const auto dir = std::filesystem::temp_directory_path() / rig::UniqueName("rig-stranger");
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "stranger.pem").string();
    const std::string key = (dir / "stranger.key").string();
    const auto made = rig::RunChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=stranger",
                                       "-addext", "extendedKeyUsage=clientAuth", "-keyout", key, "-out", cert});
    ASSERT_TRUE(made) << made.error().Message();

    const auto handshakeWith = [&](const std::string& certFile, const std::string& keyFile) {
        return rig::RunProcess({"openssl", "s_client", "-tls1_2", "-connect",
                                "127.0.0.1:" + std::to_string(broker.AmqpsPort()), "-CAfile", ca->caCert, "-cert",
                                certFile, "-key", keyFile, "-verify_return_error"});
    };
    // The same handshake with the test CA's own client certificate goes through.
    const auto trusted = handshakeWith(ca->clientCert, ca->clientKey);
    ASSERT_TRUE(trusted) << trusted.error().Message();
    EXPECT_EQ(trusted->exitStatus, 0) << trusted->err;

    const auto stranger = handshakeWith(cert, key);
    ASSERT_TRUE(stranger) << stranger.error().Message();
    EXPECT_NE(stranger->exitStatus, 0) << "the broker took a client certificate no CA it trusts signed";
    // The broker's TLS alert, not some local failure to load the files.
    EXPECT_NE(stranger->err.find("alert"), std::string::npos) << stranger->err;
    std::filesystem::remove_all(dir);
}

}  // namespace
