#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "amqp/error.hpp"

namespace amqp {

enum class FrameType : std::uint8_t { Method = 1, Header = 2, Body = 3, Heartbeat = 8 };

inline constexpr std::size_t kFrameHeaderSize = 7;  // type, channel, payload size
inline constexpr std::uint8_t kFrameEnd = 0xCE;
inline constexpr std::size_t kFrameOverhead = kFrameHeaderSize + 1;

// Before tuning, a peer may send frames up to this size (the protocol's minimum frame-max).
inline constexpr std::uint32_t kFrameMinSize = 4096;

// What a client sends first: "AMQP", 0, 0, 9, 1.
inline constexpr std::string_view kProtocolHeader{"AMQP\x00\x00\x09\x01", 8};

struct Frame {
    FrameType Type = FrameType::Heartbeat;
    std::uint16_t Channel = 0;
    std::string Payload;

    friend bool operator==(const Frame&, const Frame&) = default;
};

// A content body frame's payload is handed on in parts of at most this size, so a body
// frame, however large, is never held whole.
inline constexpr std::size_t kBodyPartMax = 64 * 1024;

// Assembles frames from bytes as they arrive, in pieces of any size. The size announced
// in a frame's header is checked against frame-max as soon as the header is in, before
// the payload is read; frame-max counts the whole frame, header and end byte included,
// and 0 means the peer set no limit. Then `ceiling`, unless it is 0 too, bounds every
// frame but content bodies, which need no bound here: they come out in parts.
//
// A body frame larger than kBodyPartMax comes out as several body frames on its channel,
// each with a part of the payload in order; the last one only once its end byte is in.
class FrameReader {
public:
    explicit FrameReader(std::uint32_t frameMax = kFrameMinSize, std::uint32_t ceiling = 0)
        : frameMax_(frameMax), ceiling_(ceiling) {}

    void SetFrameMax(std::uint32_t frameMax, std::uint32_t ceiling = 0) {
        frameMax_ = frameMax;
        ceiling_ = ceiling;
    }

    // Takes bytes into the frame being assembled and stops right after a complete frame,
    // so the return value (the bytes used) may be less than given. Once HasFrame(), take
    // the frame before consuming more. Errors are final (501 with what was wrong).
    Expected<std::size_t> Consume(std::string_view bytes);

    bool HasFrame() const { return complete_.has_value(); }
    Frame TakeFrame();

private:
    Expected<void> headerComplete();

    void takePart();

    std::uint32_t frameMax_;
    std::uint32_t ceiling_;
    std::string header_;
    std::size_t payloadLeft_ = 0;  // of the frame being read, not yet in current_ or handed on
    Frame current_;
    std::optional<Frame> complete_;
    bool inPayload_ = false;
};

// The ceiling for a connection that takes bodies up to `maxBodySize`, when the broker sets
// no frame-max: room for such a body in one frame, and at least the usual frame-max
// (RabbitMQ's default, 128 KiB), so any frame a broker tuned that way sends is taken.
std::uint32_t FrameCeilingFor(std::uint64_t maxBodySize);

// One frame in wire form.
std::string EncodeFrame(FrameType type, std::uint16_t channel, std::string_view payload);
std::string HeartbeatFrame();

}  // namespace amqp
