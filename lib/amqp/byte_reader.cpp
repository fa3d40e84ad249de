#include "amqp/byte_reader.hpp"

namespace amqp {

std::uint64_t ByteReader::readBigEndian(std::size_t width) {
    const std::string_view bytes = Bytes(width);
    std::uint64_t value = 0;
    for (const char byte : bytes) value = (value << 8) | static_cast<std::uint8_t>(byte);
    return value;
}

std::uint8_t ByteReader::U8() { return static_cast<std::uint8_t>(readBigEndian(1)); }
std::uint16_t ByteReader::U16() { return static_cast<std::uint16_t>(readBigEndian(2)); }
std::uint32_t ByteReader::U32() { return static_cast<std::uint32_t>(readBigEndian(4)); }
std::uint64_t ByteReader::U64() { return readBigEndian(8); }

std::string_view ByteReader::Bytes(std::size_t count) {
    if (!ok_ || count > bytes_.size()) {
        ok_ = false;
        bytes_ = {};
        return {};
    }
    const std::string_view taken = bytes_.substr(0, count);
    bytes_.remove_prefix(count);
    return taken;
}

std::string ByteReader::ShortString() { return std::string(Bytes(U8())); }

// The length is checked against what is left before anything is allocated, so a forged
// length costs nothing.
std::string ByteReader::LongString() { return std::string(Bytes(U32())); }

}  // namespace amqp
