#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "amqp/byte_reader.hpp"
#include "amqp/byte_writer.hpp"
#include "amqp/field_table.hpp"
#include "amqp/table.hpp"

// The fields of a method as a list: each a member with the form it takes on the wire, or
// a reserved field, in wire order. One list drives both the writing and the reading of
// a method, so the two cannot disagree.
namespace amqp::method {

// The forms a method field takes on the wire.
enum class Wire { Octet, Short, Long, LongLong, ShortString, LongString, Table, Bit };

// A member of method M that travels as W.
template <Wire W, class M, class T>
struct MemberField {
    T M::*Member;
};

// A field the protocol keeps but no longer uses: written as its zero value, read and
// dropped.
template <Wire W>
struct ReservedField {};

// Makes the entry of a member that travels as W; it takes only a member of type T, so a
// list cannot give a field a form its member does not hold.
template <Wire W, class T>
struct Form {
    template <class M>
    constexpr MemberField<W, M, T> operator()(T M::*member) const {
        return {member};
    }
};

inline constexpr Form<Wire::Octet, std::uint8_t> kOctet{};
inline constexpr Form<Wire::Short, std::uint16_t> kShort{};
inline constexpr Form<Wire::Long, std::uint32_t> kLong{};
inline constexpr Form<Wire::LongLong, std::uint64_t> kLongLong{};
inline constexpr Form<Wire::ShortString, std::string> kShortString{};
inline constexpr Form<Wire::LongString, std::string> kLongString{};
inline constexpr Form<Wire::Table, Table> kTable{};
inline constexpr Form<Wire::Bit, bool> kBit{};

inline constexpr ReservedField<Wire::Short> kReservedShort{};
inline constexpr ReservedField<Wire::ShortString> kReservedShortString{};
inline constexpr ReservedField<Wire::LongString> kReservedLongString{};
inline constexpr ReservedField<Wire::Bit> kReservedBit{};

namespace fields_detail {

// Consecutive bits share octets, eight to one, the first in the lowest bit; any other
// field ends the run.
class BitWriter {
public:
    explicit BitWriter(ByteWriter& out) : out_(out) {}
    void Put(bool set) {
        if (count_ == 8) Flush();
        if (set) octet_ |= static_cast<std::uint8_t>(1u << count_);
        ++count_;
    }
    void Flush() {
        if (count_ == 0) return;
        out_.U8(octet_);
        octet_ = 0;
        count_ = 0;
    }

private:
    ByteWriter& out_;
    std::uint8_t octet_ = 0;
    int count_ = 0;
};

class BitReader {
public:
    explicit BitReader(ByteReader& in) : in_(in) {}
    bool Take() {
        if (next_ == 8) {
            octet_ = in_.U8();
            next_ = 0;
        }
        return ((octet_ >> next_++) & 1u) != 0;
    }
    void End() { next_ = 8; }

private:
    ByteReader& in_;
    std::uint8_t octet_ = 0;
    int next_ = 8;
};

template <Wire W, class T>
void writeValue(ByteWriter& out, BitWriter& bits, const T& value) {
    if constexpr (W == Wire::Bit) {
        bits.Put(value);
        return;
    } else {
        bits.Flush();
        if constexpr (W == Wire::Octet) out.U8(value);
        if constexpr (W == Wire::Short) out.U16(value);
        if constexpr (W == Wire::Long) out.U32(value);
        if constexpr (W == Wire::LongLong) out.U64(value);
        if constexpr (W == Wire::ShortString) out.ShortString(value);
        if constexpr (W == Wire::LongString) out.LongString(value);
        if constexpr (W == Wire::Table) WriteTable(out, value);
    }
}

template <Wire W, class T>
void readValue(ByteReader& in, BitReader& bits, T& value) {
    if constexpr (W == Wire::Bit) {
        value = bits.Take();
        return;
    } else {
        bits.End();
        if constexpr (W == Wire::Octet) value = in.U8();
        if constexpr (W == Wire::Short) value = in.U16();
        if constexpr (W == Wire::Long) value = in.U32();
        if constexpr (W == Wire::LongLong) value = in.U64();
        if constexpr (W == Wire::ShortString) value = in.ShortString();
        if constexpr (W == Wire::LongString) value = in.LongString();
        if constexpr (W == Wire::Table) value = ReadTable(in);
    }
}

// The zero value of a reserved field, as its member would hold it.
template <Wire W>
auto reservedValue() {
    static_assert(W == Wire::Short || W == Wire::ShortString || W == Wire::LongString || W == Wire::Bit,
                  "the protocol reserves no field of this form");
    if constexpr (W == Wire::Short) return std::uint16_t{0};
    if constexpr (W == Wire::ShortString || W == Wire::LongString) return std::string();
    if constexpr (W == Wire::Bit) return false;
}

template <class M, Wire W, class T>
void writeField(ByteWriter& out, BitWriter& bits, const M& method, MemberField<W, M, T> field) {
    writeValue<W>(out, bits, method.*field.Member);
}

template <class M, Wire W>
void writeField(ByteWriter& out, BitWriter& bits, const M&, ReservedField<W>) {
    writeValue<W>(out, bits, reservedValue<W>());
}

template <class M, Wire W, class T>
void readField(ByteReader& in, BitReader& bits, M& method, MemberField<W, M, T> field) {
    readValue<W>(in, bits, method.*field.Member);
}

template <class M, Wire W>
void readField(ByteReader& in, BitReader& bits, M&, ReservedField<W>) {
    auto dropped = reservedValue<W>();
    readValue<W>(in, bits, dropped);
}

}  // namespace fields_detail

// Writes M's fields in the order of M::Fields(). A string too long for its length field
// fails `out` (see ByteWriter).
template <class M>
void WriteFields(ByteWriter& out, const M& method) {
    fields_detail::BitWriter bits(out);
    std::apply([&](const auto&... field) { (fields_detail::writeField(out, bits, method, field), ...); },
               M::Fields());
    bits.Flush();
}

// Reads M's fields in the order of M::Fields(); missing bytes fail `in` (see ByteReader).
template <class M>
M ReadFields(ByteReader& in) {
    M method;
    fields_detail::BitReader bits(in);
    std::apply([&](const auto&... field) { (fields_detail::readField(in, bits, method, field), ...); },
               M::Fields());
    return method;
}

}  // namespace amqp::method
