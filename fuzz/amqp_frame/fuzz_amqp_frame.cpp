// A whole connection from the broker's side: the opening handshake with a frame-max and a
// body limit picked by the input, then the broker's bytes, cut into pieces, through the
// frame reader, the method and content header decoders and an open session, as the
// connection's reader feeds them. Whatever arrives must be refused cleanly: no crash, no
// hang, no frame or body held past its bound (huge announced sizes included), and every
// method that decodes must encode back to bytes that decode the same.
//
// Input: one byte for the size of the pieces, one for the tuning, then the broker's bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "amqp/content_header.hpp"
#include "amqp/frame.hpp"
#include "amqp/method.hpp"
#include "amqp/opening.hpp"
#include "amqp/session.hpp"

namespace {

// Encoding is a fixed point after one decode: reserved fields and unused bits are
// normalised by the first round, never by the second.
void checkRoundTrip(const amqp::Method& method) {
    auto once = amqp::EncodeMethod(method);
    if (!once) return;  // a decoded short string is never too long, but a table may be
    auto again = amqp::DecodeMethod(*once);
    if (!again) std::abort();
    auto twice = amqp::EncodeMethod(*again);
    if (!twice || *twice != *once) std::abort();
}

void inspect(const amqp::Frame& frame) {
    if (frame.Type == amqp::FrameType::Method) {
        if (auto method = amqp::DecodeMethod(frame.Payload)) checkRoundTrip(*method);
    }
    if (frame.Type == amqp::FrameType::Header) {
        if (auto header = amqp::DecodeContentHeader(frame.Payload)) {
            auto bytes = amqp::EncodeContentHeader(*header);
            if (bytes && !amqp::DecodeContentHeader(*bytes)) std::abort();
        }
    }
}

amqp::Frame methodFrame(std::uint16_t channel, const amqp::Method& method) {
    auto payload = amqp::EncodeMethod(method);
    if (!payload) std::abort();
    return amqp::Frame{amqp::FrameType::Method, channel, *payload};
}

// The broker's half of the opening, with `frameMax` in its tune; the tuning settled on.
amqp::Tuning open(std::uint32_t frameMax) {
    amqp::Opening opening(amqp::OpeningSettings{.Username = "guest",
                                                .Password = "guest",
                                                .Vhost = "/",
                                                .Mechanisms = {amqp::AuthMechanism::Plain},
                                                .ChannelMax = 0,
                                                .Heartbeat = std::chrono::seconds(60),
                                                .Locale = "en_US"});
    std::string out;
    const amqp::Method script[] = {
        amqp::method::ConnectionStart{.Mechanisms = "PLAIN", .Locales = "en_US"},
        amqp::method::ConnectionTune{.ChannelMax = 0, .FrameMax = frameMax, .Heartbeat = 60},
        amqp::method::ConnectionOpenOk{},
    };
    for (const amqp::Method& method : script) {
        if (!opening.OnFrame(methodFrame(0, method), out)) std::abort();
    }
    if (opening.CurrentPhase() != amqp::Opening::Phase::Open) std::abort();
    return opening.Tuned();
}

// What must hold of every frame the reader hands on.
void checkBounds(const amqp::Frame& frame, std::uint32_t frameMax, std::uint32_t ceiling) {
    const std::size_t size = frame.Payload.size() + amqp::kFrameOverhead;
    if (frame.Type == amqp::FrameType::Body && frame.Payload.size() > amqp::kBodyPartMax) std::abort();
    if (frameMax != 0 && size > frameMax) std::abort();
    if (frameMax == 0 && frame.Type != amqp::FrameType::Body && size > ceiling) std::abort();
}

void checkDelivery(const amqp::Delivery& delivery, std::uint64_t maxBody) {
    if (delivery.Body.size() > maxBody) std::abort();
    if (delivery.Oversized && (!delivery.Body.empty() || delivery.Oversized->Size <= maxBody)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    // No frame-max half the time; else 4 KiB to 32 KiB. A body limit from 1 byte to 32 KiB.
    const std::uint32_t frameMax = (data[1] & 1) != 0 ? 0 : 4096u << ((data[1] >> 1) & 3);
    const std::uint64_t maxBody = std::uint64_t{1} << ((data[1] >> 3) % 16);
    std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    const amqp::Tuning tuned = open(frameMax);
    const std::uint32_t ceiling = amqp::FrameCeilingFor(maxBody);
    amqp::FrameReader reader(amqp::kFrameMinSize);
    reader.SetFrameMax(tuned.FrameMax, ceiling);
    amqp::Session session(tuned, maxBody);
    auto channel = session.OpenChannel();
    if (!channel) std::abort();
    session.OnFrame(methodFrame(channel->first, amqp::method::ChannelOpenOk{}));
    (void)session.TakeOutput();
    while (session.NextEvent()) {
    }

    while (!bytes.empty()) {
        std::string_view chunk = bytes.substr(0, piece);
        bytes.remove_prefix(chunk.size());
        while (!chunk.empty()) {
            auto used = reader.Consume(chunk);
            if (!used) return 0;
            if (*used == 0 && !reader.HasFrame()) std::abort();  // no progress: a hang
            chunk.remove_prefix(*used);
            if (!reader.HasFrame()) continue;
            const amqp::Frame frame = reader.TakeFrame();
            checkBounds(frame, tuned.FrameMax, ceiling);
            inspect(frame);
            session.OnFrame(frame);
            (void)session.TakeOutput();
            while (auto event = session.NextEvent()) {
                if (const auto* delivered = std::get_if<amqp::event::Delivered>(&*event))
                    checkDelivery(delivered->Message, maxBody);
            }
        }
    }
    return 0;
}
