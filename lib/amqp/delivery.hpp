#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "amqp/table.hpp"

namespace amqp {

// The basic properties of a message; a property the publisher did not set is empty.
struct Properties {
    std::optional<std::string> ContentType{};
    std::optional<std::string> ContentEncoding{};
    std::optional<Table> Headers{};
    std::optional<std::uint8_t> DeliveryMode{};
    std::optional<std::uint8_t> Priority{};
    std::optional<std::string> CorrelationId{};
    std::optional<std::string> ReplyTo{};
    std::optional<std::string> Expiration{};
    std::optional<std::string> MessageId{};
    std::optional<Timestamp> Time{};
    std::optional<std::string> Type{};
    std::optional<std::string> UserId{};
    std::optional<std::string> AppId{};

    friend bool operator==(const Properties&, const Properties&) = default;
};

// One message the broker delivered to a consumer. It is acknowledged or rejected through
// the Channel that consumed it, by DeliveryTag.
struct Delivery {
    std::string ConsumerTag{};
    std::uint64_t DeliveryTag = 0;  // the broker's number of this delivery on its channel
    bool Redelivered = false;
    std::string Exchange{};
    std::string RoutingKey{};
    amqp::Properties Properties{};
    std::string Body{};

    friend bool operator==(const Delivery&, const Delivery&) = default;
};

}  // namespace amqp
