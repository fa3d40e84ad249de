#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "amqp/channel.hpp"
#include "amqp/connection.hpp"
#include "amqp/delivery_stream.hpp"
#include "amqp/uri.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace rabbitmq {

// One connection to the broker as the consumer uses it: channel 1 with the queue declared
// and the prefetch set, and, once consuming, the stream of its deliveries.
struct BrokerLink {
    std::shared_ptr<amqp::Connection> Conn;
    std::shared_ptr<amqp::Channel> Channel;
    std::shared_ptr<amqp::DeliveryStream> Deliveries;  // set by Consume
    std::string Address;  // "host:port", for the log
};

// The broker addresses of cfg.RabbitMQ.Addresses, each read by the one address parser.
// With several, a fault names the address by its place ("RABBITMQ_URL address 2 of 3: ...");
// one address fails with the parser's text alone. Parser texts never hold the password.
base::Result<std::vector<amqp::URI>> ParseAddresses(const config::RabbitMQConfig& cfg);

// "host:port", an IPv6 literal in brackets.
std::string HostPort(const amqp::URI& uri);

// Opens the connection and channel 1, declares the queue durable and sets the prefetch
// count to MaxWorkers; with retries on, declares the delay and failed queues and puts the
// channel in confirm mode. Returns the first failing step's error unchanged, closing
// nothing it opened (the broker ends what a lost connection held).
asio::awaitable<base::Result<std::shared_ptr<BrokerLink>>> OpenLink(const amqp::URI& uri, const config::Config& cfg);

// Registers the consumer with manual acknowledgement; the client names it.
asio::awaitable<base::Status> Consume(BrokerLink& link, const std::string& queue);

// "Failed to connect to RabbitMQ at <address>: <error>; next try in <wait> s"
std::string RetryLine(std::string_view address, const base::Error& error, std::chrono::steady_clock::duration wait);

// "Failed to connect to RabbitMQ at <address>: <error>; trying the next address"
std::string NextAddressLine(std::string_view address, const base::Error& error);

// A refusal by the broker that no retry can mend at start: 403 (credentials, vhost access)
// or 406 (the queue exists with other arguments).
bool RefusedForGood(const base::Error& error);

}  // namespace rabbitmq
