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

// A body the connection would not take: its content header announced `Size` bytes, more
// than the connection's `Limit`.
struct OversizedBody {
    std::uint64_t Size = 0;
    std::uint64_t Limit = 0;

    // "message body of <Size> bytes exceeds the limit of <Limit> bytes"
    std::string Text() const {
        return "message body of " + std::to_string(Size) + " bytes exceeds the limit of " + std::to_string(Limit) +
               " bytes";
    }

    friend bool operator==(const OversizedBody&, const OversizedBody&) = default;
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
    // Set when the body was over the connection's limit: its bytes were read and dropped,
    // Body is empty, and all that can be done with the delivery is to reject it.
    std::optional<OversizedBody> Oversized{};

    friend bool operator==(const Delivery&, const Delivery&) = default;
};

}  // namespace amqp
