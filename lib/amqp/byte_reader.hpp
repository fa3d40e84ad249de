#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace amqp {

// Reads the protocol's big-endian integers and strings from a span of bytes. A read past
// the end fails the reader for good and yields zeros or empty texts, so a decoder reads all
// its fields and checks Ok() once at the end.
class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

    std::uint8_t U8();
    std::uint16_t U16();
    std::uint32_t U32();
    std::uint64_t U64();
    std::string_view Bytes(std::size_t count);
    std::string ShortString();  // 1-byte length
    std::string LongString();   // 4-byte length

    void Fail() { ok_ = false; }
    bool Ok() const { return ok_; }
    bool AtEnd() const { return bytes_.empty(); }
    std::size_t Remaining() const { return bytes_.size(); }

private:
    std::uint64_t readBigEndian(std::size_t width);

    std::string_view bytes_;
    bool ok_ = true;
};

}  // namespace amqp
