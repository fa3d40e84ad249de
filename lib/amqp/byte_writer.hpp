#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace amqp {

// The longest short string: its length travels in one byte. Names (queues, consumer tags)
// are short strings, so it bounds them too.
inline constexpr std::size_t kShortStringMax = 255;

// Appends the protocol's big-endian integers and strings to a buffer. A string too long
// for its length field fails the writer for good rather than being cut, so an encoder
// writes all its fields and checks Ok() once at the end.
class ByteWriter {
public:
    explicit ByteWriter(std::string& out) : out_(out) {}

    void U8(std::uint8_t value) { writeBigEndian(value, 1); }
    void U16(std::uint16_t value) { writeBigEndian(value, 2); }
    void U32(std::uint32_t value) { writeBigEndian(value, 4); }
    void U64(std::uint64_t value) { writeBigEndian(value, 8); }
    void Bytes(std::string_view bytes) { out_.append(bytes); }
    void ShortString(std::string_view text);
    void LongString(std::string_view text);

    // Writes a 4-byte length now and fills it in with the size of what follows until
    // EndLength(mark).
    std::size_t BeginLength();
    void EndLength(std::size_t mark);

    void Fail() { ok_ = false; }
    bool Ok() const { return ok_; }
    std::string& Buffer() { return out_; }

private:
    void writeBigEndian(std::uint64_t value, std::size_t width);

    std::string& out_;
    bool ok_ = true;
};

}  // namespace amqp
