#pragma once

#include <chrono>
#include <cstdint>

#include "amqp/method.hpp"

namespace amqp {

// The values both sides settled on in connection.tune / tune-ok.
struct Tuning {
    std::uint16_t ChannelMax = 0;
    std::uint32_t FrameMax = 0;
    std::uint16_t Heartbeat = 0;  // seconds; 0: no heartbeats

    friend bool operator==(const Tuning&, const Tuning&) = default;
};

// Channel-max when both sides leave it open.
inline constexpr std::uint16_t kDefaultChannelMax = 2047;

// Settles each value: when either side says 0, the larger of the two, otherwise the
// smaller. The client proposes frame-max 0, so the broker's frame-max is taken; a settled
// channel-max of 0 becomes 2047. A client heartbeat beyond the 16-bit field is proposed as
// the field's largest value.
Tuning Negotiate(const method::ConnectionTune& broker, std::uint16_t clientChannelMax,
                 std::chrono::seconds clientHeartbeat);

}  // namespace amqp
