#pragma once

#include "amqp/byte_reader.hpp"
#include "amqp/byte_writer.hpp"
#include "amqp/table.hpp"

namespace amqp {

// Nested tables and arrays deeper than this are refused: real headers nest a few levels,
// and a frame of nothing but openings must not exhaust the stack.
inline constexpr int kMaxTableDepth = 32;

// A field table with its 4-byte length.
void WriteTable(ByteWriter& out, const Table& table);
Table ReadTable(ByteReader& in);

// The entries alone, without the leading length (the form of an AMQPLAIN response).
void WriteTableEntries(ByteWriter& out, const Table& table);

}  // namespace amqp
