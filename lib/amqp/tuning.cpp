#include "amqp/tuning.hpp"

#include <algorithm>
#include <limits>

namespace amqp {
namespace {

template <class T>
T settle(T client, T broker) {
    if (client == 0 || broker == 0) return std::max(client, broker);
    return std::min(client, broker);
}

std::uint16_t heartbeatField(std::chrono::seconds heartbeat) {
    const auto seconds = std::clamp<std::chrono::seconds::rep>(heartbeat.count(), 0,
                                                                std::numeric_limits<std::uint16_t>::max());
    return static_cast<std::uint16_t>(seconds);
}

}  // namespace

Tuning Negotiate(const method::ConnectionTune& broker, std::uint16_t clientChannelMax,
                 std::chrono::seconds clientHeartbeat) {
    Tuning tuned;
    tuned.ChannelMax = settle(clientChannelMax, broker.ChannelMax);
    if (tuned.ChannelMax == 0) tuned.ChannelMax = kDefaultChannelMax;
    tuned.FrameMax = settle<std::uint32_t>(0, broker.FrameMax);
    tuned.Heartbeat = settle(heartbeatField(clientHeartbeat), broker.Heartbeat);
    return tuned;
}

}  // namespace amqp
