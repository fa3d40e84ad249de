// Bytes from a broker, cut into pieces, through the frame reader, the method and content
// header decoders and an open session. Whatever arrives must be refused cleanly: no crash,
// no hang, and every method that decodes must encode back to bytes that decode the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "amqp/content_header.hpp"
#include "amqp/frame.hpp"
#include "amqp/method.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of the pieces the rest arrives in.
    const std::size_t piece = 1 + data[0] % 64;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    amqp::FrameReader reader(8192);
    amqp::Session session(amqp::Tuning{2047, 8192, 60});
    (void)session.OpenChannel();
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
            inspect(frame);
            session.OnFrame(frame);
            (void)session.TakeOutput();
            while (session.NextEvent()) {
            }
        }
    }
    return 0;
}
