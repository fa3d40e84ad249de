#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "amqp/error.hpp"

namespace amqp {

enum class FrameType : std::uint8_t { Method = 1, Header = 2, Body = 3, Heartbeat = 8 };

inline constexpr std::size_t FrameHeaderSize = 7;  // type, channel, payload size
inline constexpr std::uint8_t FrameEnd = 0xCE;
inline constexpr std::size_t FrameOverhead = FrameHeaderSize + 1;

// Before tuning, a peer may send frames up to this size (the protocol's minimum frame-max).
inline constexpr std::uint32_t FrameMinSize = 4096;

// What a client sends first: "AMQP", 0, 0, 9, 1.
inline constexpr std::string_view ProtocolHeader{"AMQP\x00\x00\x09\x01", 8};

struct Frame {
    FrameType Type = FrameType::Heartbeat;
    std::uint16_t Channel = 0;
    std::string Payload;

    friend bool operator==(const Frame&, const Frame&) = default;
};

// Assembles frames from bytes as they arrive, in pieces of any size. The size announced
// in a frame's header is checked against frame-max as soon as the header is in, before
// the payload is read; frame-max counts the whole frame, header and end byte included,
// and 0 means no limit.
class FrameReader {
public:
    explicit FrameReader(std::uint32_t frameMax = FrameMinSize) : frameMax_(frameMax) {}

    void SetFrameMax(std::uint32_t frameMax) { frameMax_ = frameMax; }

    // Takes bytes into the frame being assembled and stops right after a complete frame,
    // so the return value (the bytes used) may be less than given. Once HasFrame(), take
    // the frame before consuming more. Errors are final (501 with what was wrong).
    Expected<std::size_t> Consume(std::string_view bytes);

    bool HasFrame() const { return complete_.has_value(); }
    Frame TakeFrame();

private:
    Expected<void> headerComplete();

    std::uint32_t frameMax_;
    std::string header_;
    std::size_t payloadSize_ = 0;
    Frame current_;
    std::optional<Frame> complete_;
    bool inPayload_ = false;
};

// One frame in wire form.
std::string EncodeFrame(FrameType type, std::uint16_t channel, std::string_view payload);
std::string HeartbeatFrame();

}  // namespace amqp
