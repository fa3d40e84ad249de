#include "amqp/byte_writer.hpp"

#include <limits>

namespace amqp {

void ByteWriter::writeBigEndian(std::uint64_t value, std::size_t width) {
    for (std::size_t shift = width; shift-- > 0;) out_.push_back(static_cast<char>((value >> (8 * shift)) & 0xFF));
}

void ByteWriter::ShortString(std::string_view text) {
    if (text.size() > kShortStringMax) {
        ok_ = false;
        return;
    }
    U8(static_cast<std::uint8_t>(text.size()));
    out_.append(text);
}

void ByteWriter::LongString(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        ok_ = false;
        return;
    }
    U32(static_cast<std::uint32_t>(text.size()));
    out_.append(text);
}

std::size_t ByteWriter::BeginLength() {
    const std::size_t mark = out_.size();
    U32(0);
    return mark;
}

void ByteWriter::EndLength(std::size_t mark) {
    const std::size_t length = out_.size() - mark - 4;
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        ok_ = false;
        return;
    }
    for (std::size_t i = 0; i < 4; ++i) out_[mark + i] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
}

}  // namespace amqp
