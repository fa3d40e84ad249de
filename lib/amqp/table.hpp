#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace amqp {

struct FieldValue;
struct Field;

// A field table keeps the order it was written or read in; names may repeat on the wire,
// and lookups take the first.
using Table = std::vector<Field>;
using Array = std::vector<FieldValue>;

struct Decimal {
    std::uint8_t Scale = 0;
    std::uint32_t Value = 0;
    friend bool operator==(const Decimal&, const Decimal&) = default;
};

// Seconds since the epoch.
struct Timestamp {
    std::uint64_t Seconds = 0;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Raw bytes, kept apart from text so that a table written back keeps its types.
struct ByteArray {
    std::string Bytes;
    friend bool operator==(const ByteArray&, const ByteArray&) = default;
};

struct Void {
    friend bool operator==(const Void&, const Void&) = default;
};

// One value of a field table or array, in the types RabbitMQ reads and writes.
struct FieldValue {
    using Variant = std::variant<bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                                 std::uint32_t, std::int64_t, float, double, Decimal, std::string, Array,
                                 Timestamp, Table, Void, ByteArray>;
    Variant Value;

    friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

struct Field {
    std::string Name;
    FieldValue Value;

    friend bool operator==(const Field&, const Field&) = default;
};

// The first value named `name`, or nullptr.
const FieldValue* Find(const Table& table, std::string_view name);

}  // namespace amqp
