#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "amqp/frame.hpp"
#include "amqp/method.hpp"

namespace amqp::test {

// Bytes from hex digits; blanks between them are for reading and are skipped.
inline std::string Hex(std::string_view digits) {
    std::string bytes;
    int high = -1;
    for (const char c : digits) {
        if (c == ' ') continue;
        const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = value;
            continue;
        }
        bytes.push_back(static_cast<char>(high * 16 + value));
        high = -1;
    }
    return bytes;
}

// A method as the broker would frame it.
inline Frame MethodFrame(std::uint16_t channel, const Method& method) {
    auto payload = EncodeMethod(method);
    EXPECT_TRUE(payload) << payload.error().Text();
    return Frame{FrameType::Method, channel, payload ? *payload : std::string()};
}

struct Sent {
    std::uint16_t Channel;
    Method Message;
    friend bool operator==(const Sent&, const Sent&) = default;
};

inline void PrintTo(const Sent& sent, std::ostream* os) {
    *os << "channel " << sent.Channel << " method #" << sent.Message.index();
}

// What a client wrote, read back as methods; heartbeats show as nothing.
inline std::vector<Sent> MethodsIn(std::string_view bytes) {
    std::vector<Sent> methods;
    FrameReader reader(0);
    while (!bytes.empty()) {
        auto used = reader.Consume(bytes);
        EXPECT_TRUE(used) << used.error().Text();
        if (!used) break;
        bytes.remove_prefix(*used);
        if (!reader.HasFrame()) continue;
        const Frame frame = reader.TakeFrame();
        if (frame.Type != FrameType::Method) continue;
        auto method = DecodeMethod(frame.Payload);
        EXPECT_TRUE(method) << method.error().Text();
        if (method) methods.push_back(Sent{frame.Channel, std::move(*method)});
    }
    return methods;
}

// Feeds `bytes` to a fresh reader in two pieces cut at `cut`; the frames it completes.
inline std::vector<Frame> FramesWhenCutAt(std::string_view bytes, std::size_t cut, std::uint32_t frameMax = 0) {
    FrameReader reader(frameMax);
    std::vector<Frame> frames;
    for (std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
        while (!piece.empty()) {
            auto used = reader.Consume(piece);
            EXPECT_TRUE(used) << used.error().Text();
            if (!used) return frames;
            piece.remove_prefix(*used);
            if (reader.HasFrame()) frames.push_back(reader.TakeFrame());
        }
    }
    return frames;
}

}  // namespace amqp::test
