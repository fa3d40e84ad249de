#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rig/broker.hpp"

namespace rig {

enum class Transport { Plain, Tls };

struct PeerOptions {
    std::string user = "guest";
    std::string password = "guest";
    Transport transport = Transport::Plain;  // Tls verifies the broker against the test CA
    // Over TLS, a certificate and key to present, e.g. the test CA's clientCert/clientKey.
    std::string clientCert{};
    std::string clientKey{};
};

struct Publishing {
    std::string exchange{};  // "" is the default exchange, which routes by queue name
    std::string contentType{};
    bool persistent = false;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string messageId{};  // the message-id property; unset when empty
};

struct ReceivedMessage {
    std::string body;
    bool redelivered = false;
    std::string exchange;
    std::string routingKey;
    std::string contentType;
    int deliveryMode = 0;  // 0 when unset, 2 for persistent
    std::map<std::string, std::string> headers;
};

struct QueueState {
    bool exists = false;
    std::uint64_t messages = 0;  // ready, not the ones delivered and unacknowledged
    std::uint64_t consumers = 0;
};

// What Get does with the message it took.
enum class Settle { Ack, Requeue };

// An AMQP client independent of the service's own (a separate process on another client
// library), so a test can put messages in and read them back without trusting the code it
// tests. Each call opens and closes its own connection; it takes a few hundred ms.
class Peer {
public:
    Peer(Broker broker, std::string vhost, PeerOptions options = {});

    // Publishes with confirmation; an unroutable message (no such queue) is an error.
    base::Status Publish(std::string_view queue, std::string_view body, const Publishing& publishing = {}) const;

    // Many messages in one go, in order, on one connection, each confirmed: for loads.
    // A body may not hold a line feed.
    base::Status PublishEach(std::string_view queue, const std::vector<std::string>& bodies,
                             const Publishing& publishing = {}) const;

    // Every message of the queue, in order, leaving them all in it. A body is read back
    // with line feeds and backslashes escaped as in header values.
    base::Result<std::vector<ReceivedMessage>> Browse(std::string_view queue) const;

    // One message from the queue, or nullopt when it is empty.
    base::Result<std::optional<ReceivedMessage>> Get(std::string_view queue, Settle settle = Settle::Ack) const;

    base::Status DeclareQueue(std::string_view queue, bool durable) const;
    base::Result<std::uint64_t> PurgeQueue(std::string_view queue) const;  // the number removed
    base::Status DeleteQueue(std::string_view queue) const;
    base::Result<QueueState> InspectQueue(std::string_view queue) const;

private:
    base::Result<std::string> run(std::string_view command, std::vector<std::string> options,
                                  std::string_view input = {}) const;

    Broker broker_;
    std::string vhost_;
    PeerOptions options_;
};

}  // namespace rig
