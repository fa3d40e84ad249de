#include "amqp/field_table.hpp"

#include <bit>
#include <type_traits>

namespace amqp {
namespace {

void writeValue(ByteWriter& out, const FieldValue& value);
FieldValue readValue(ByteReader& in, int depth);
Table readTable(ByteReader& in, int depth);

void writeArray(ByteWriter& out, const Array& array) {
    const std::size_t mark = out.BeginLength();
    for (const FieldValue& value : array) writeValue(out, value);
    out.EndLength(mark);
}

// Each alternative with its type tag as RabbitMQ writes it.
struct ValueWriter {
    ByteWriter& out_;

    void operator()(bool v) { tagged('t').U8(v ? 1 : 0); }
    void operator()(std::int8_t v) { tagged('b').U8(static_cast<std::uint8_t>(v)); }
    void operator()(std::uint8_t v) { tagged('B').U8(v); }
    void operator()(std::int16_t v) { tagged('s').U16(static_cast<std::uint16_t>(v)); }
    void operator()(std::uint16_t v) { tagged('u').U16(v); }
    void operator()(std::int32_t v) { tagged('I').U32(static_cast<std::uint32_t>(v)); }
    void operator()(std::uint32_t v) { tagged('i').U32(v); }
    void operator()(std::int64_t v) { tagged('l').U64(static_cast<std::uint64_t>(v)); }
    void operator()(float v) { tagged('f').U32(std::bit_cast<std::uint32_t>(v)); }
    void operator()(double v) { tagged('d').U64(std::bit_cast<std::uint64_t>(v)); }
    void operator()(const Decimal& v) {
        tagged('D').U8(v.Scale);
        out_.U32(v.Value);
    }
    void operator()(const std::string& v) { tagged('S').LongString(v); }
    void operator()(const Array& v) { writeArray(tagged('A'), v); }
    void operator()(const Timestamp& v) { tagged('T').U64(v.Seconds); }
    void operator()(const Table& v) { WriteTable(tagged('F'), v); }
    void operator()(const Void&) { tagged('V'); }
    void operator()(const ByteArray& v) { tagged('x').LongString(v.Bytes); }

    ByteWriter& tagged(char tag) {
        out_.U8(static_cast<std::uint8_t>(tag));
        return out_;
    }
};

void writeValue(ByteWriter& out, const FieldValue& value) { std::visit(ValueWriter{out}, value.Value); }

Array readArray(ByteReader& in, int depth) {
    ByteReader items(in.Bytes(in.U32()));
    Array array;
    while (in.Ok() && items.Ok() && !items.AtEnd()) array.push_back(readValue(items, depth));
    if (!items.Ok()) in.Fail();
    return array;
}

FieldValue readValue(ByteReader& in, int depth) {
    switch (in.U8()) {
        case 't': return {in.U8() != 0};
        case 'b': return {static_cast<std::int8_t>(in.U8())};
        case 'B': return {in.U8()};
        case 's': return {static_cast<std::int16_t>(in.U16())};
        case 'u': return {in.U16()};
        case 'I': return {static_cast<std::int32_t>(in.U32())};
        case 'i': return {in.U32()};
        case 'l': return {static_cast<std::int64_t>(in.U64())};
        case 'f': return {std::bit_cast<float>(in.U32())};
        case 'd': return {std::bit_cast<double>(in.U64())};
        case 'D': {
            const std::uint8_t scale = in.U8();
            return {Decimal{scale, in.U32()}};
        }
        case 'S': return {in.LongString()};
        case 'A': return {depth < kMaxTableDepth ? readArray(in, depth + 1) : (in.Fail(), Array{})};
        case 'T': return {Timestamp{in.U64()}};
        case 'F': return {depth < kMaxTableDepth ? readTable(in, depth + 1) : (in.Fail(), Table{})};
        case 'V': return {Void{}};
        case 'x': return {ByteArray{in.LongString()}};
        default: in.Fail(); return {Void{}};
    }
}

Table readTable(ByteReader& in, int depth) {
    ByteReader entries(in.Bytes(in.U32()));
    Table table;
    while (in.Ok() && entries.Ok() && !entries.AtEnd()) {
        std::string name = entries.ShortString();
        FieldValue value = readValue(entries, depth);
        table.push_back(Field{std::move(name), std::move(value)});
    }
    if (!entries.Ok()) in.Fail();
    return table;
}

}  // namespace

void WriteTableEntries(ByteWriter& out, const Table& table) {
    for (const Field& field : table) {
        out.ShortString(field.Name);
        writeValue(out, field.Value);
    }
}

void WriteTable(ByteWriter& out, const Table& table) {
    const std::size_t mark = out.BeginLength();
    WriteTableEntries(out, table);
    out.EndLength(mark);
}

Table ReadTable(ByteReader& in) { return readTable(in, 0); }

const FieldValue* Find(const Table& table, std::string_view name) {
    for (const Field& field : table)
        if (field.Name == name) return &field.Value;
    return nullptr;
}

}  // namespace amqp
