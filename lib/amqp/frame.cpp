#include "amqp/frame.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "amqp/byte_reader.hpp"
#include "amqp/byte_writer.hpp"
#include "amqp/error.hpp"

namespace amqp {
namespace {

// A payload is reserved up to this size at once and grows as bytes arrive beyond it, so an
// unlimited frame-max cannot make us allocate a forged size up front.
constexpr std::size_t kMaxUpfrontReserve = 1 << 16;

bool knownType(std::uint8_t type) {
    return type == static_cast<std::uint8_t>(FrameType::Method) || type == static_cast<std::uint8_t>(FrameType::Header) ||
           type == static_cast<std::uint8_t>(FrameType::Body) || type == static_cast<std::uint8_t>(FrameType::Heartbeat);
}

}  // namespace

Expected<void> FrameReader::headerComplete() {
    ByteReader in(header_);
    const std::uint8_t type = in.U8();
    current_.Channel = in.U16();
    const std::uint32_t payloadSize = in.U32();
    if (!knownType(type)) {
        if (header_.starts_with("AMQP")) return std::unexpected(Malformed("the broker does not speak this protocol version"));
        return std::unexpected(Malformed("unknown frame type " + std::to_string(type)));
    }
    const std::uint64_t frameSize = std::uint64_t{payloadSize} + kFrameOverhead;
    if (frameMax_ != 0 && frameSize > frameMax_)
        return std::unexpected(Malformed("frame of " + std::to_string(frameSize) + " bytes exceeds frame-max " +
                                         std::to_string(frameMax_)));
    current_.Type = static_cast<FrameType>(type);
    if (frameMax_ == 0 && ceiling_ != 0 && current_.Type != FrameType::Body && frameSize > ceiling_)
        return std::unexpected(Malformed("frame of " + std::to_string(frameSize) + " bytes exceeds the limit of " +
                                         std::to_string(ceiling_) + " bytes"));
    payloadLeft_ = payloadSize;
    current_.Payload.clear();
    current_.Payload.reserve(std::min(payloadLeft_, kMaxUpfrontReserve));
    inPayload_ = true;
    return {};
}

// A full part of a body frame that goes on: it is handed on now, on the frame's channel.
void FrameReader::takePart() {
    complete_ = Frame{FrameType::Body, current_.Channel, std::move(current_.Payload)};
    current_.Payload = std::string();
    current_.Payload.reserve(std::min(payloadLeft_, kBodyPartMax));
}

Expected<std::size_t> FrameReader::Consume(std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && !complete_) {
        if (!inPayload_) {
            const std::size_t take = std::min(kFrameHeaderSize - header_.size(), bytes.size() - used);
            header_.append(bytes.substr(used, take));
            used += take;
            if (header_.size() == kFrameHeaderSize) {
                if (auto status = headerComplete(); !status) return std::unexpected(status.error());
            }
            continue;
        }
        if (payloadLeft_ > 0) {
            std::size_t take = std::min(payloadLeft_, bytes.size() - used);
            const bool body = current_.Type == FrameType::Body;
            if (body) take = std::min(take, kBodyPartMax - current_.Payload.size());
            current_.Payload.append(bytes.substr(used, take));
            used += take;
            payloadLeft_ -= take;
            if (body && payloadLeft_ > 0 && current_.Payload.size() == kBodyPartMax) takePart();
            continue;
        }
        if (static_cast<std::uint8_t>(bytes[used]) != kFrameEnd)
            return std::unexpected(Malformed("frame does not end with the frame-end byte"));
        ++used;
        complete_ = std::move(current_);
        current_ = Frame{};
        header_.clear();
        inPayload_ = false;
    }
    return used;
}

Frame FrameReader::TakeFrame() {
    Frame frame = std::move(*complete_);
    complete_.reset();
    return frame;
}

std::uint32_t FrameCeilingFor(std::uint64_t maxBodySize) {
    constexpr std::uint64_t atLeast = 128 * 1024;
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t wanted = maxBodySize > most - kFrameOverhead ? most : maxBodySize + kFrameOverhead;
    return static_cast<std::uint32_t>(std::max(wanted, atLeast));
}

std::string EncodeFrame(FrameType type, std::uint16_t channel, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + kFrameOverhead);
    ByteWriter writer(out);
    writer.U8(static_cast<std::uint8_t>(type));
    writer.U16(channel);
    writer.U32(static_cast<std::uint32_t>(payload.size()));
    writer.Bytes(payload);
    writer.U8(kFrameEnd);
    return out;
}

std::string HeartbeatFrame() { return EncodeFrame(FrameType::Heartbeat, 0, {}); }

}  // namespace amqp
