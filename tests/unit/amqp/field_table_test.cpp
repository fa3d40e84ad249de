#include "amqp/field_table.hpp"

#include <gtest/gtest.h>

#include "wire_helpers.hpp"

namespace amqp {
namespace {

using test::Hex;

struct ValueCase {
    const char* name;
    FieldValue value;
    const char* hex;  // the type tag and the value
    friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

// A table holding the value under the name "k".
std::string tableBytes(const std::string& value) {
    std::string entry = Hex("01 6B") + value;
    std::string bytes;
    ByteWriter out(bytes);
    out.LongString(entry);
    return bytes;
}

class FieldValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(FieldValueTest, WritesTheFixture) {
    std::string bytes;
    ByteWriter out(bytes);
    WriteTable(out, Table{{"k", GetParam().value}});
    ASSERT_TRUE(out.Ok());
    EXPECT_EQ(bytes, tableBytes(Hex(GetParam().hex)));
}

TEST_P(FieldValueTest, ReadsTheFixtureBackToTheSameType) {
    const std::string bytes = tableBytes(Hex(GetParam().hex));
    ByteReader in(bytes);
    const Table table = ReadTable(in);
    ASSERT_TRUE(in.Ok());
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(table, (Table{{"k", GetParam().value}}));
}

TEST_P(FieldValueTest, RefusesTheValueCutShort) {
    const std::string value = Hex(GetParam().hex);
    for (std::size_t length = 0; length < value.size(); ++length) {
        const std::string bytes = tableBytes(value.substr(0, length));
        ByteReader in(bytes);
        (void)ReadTable(in);
        EXPECT_FALSE(in.Ok()) << "length " << length;
    }
}

INSTANTIATE_TEST_SUITE_P(
    RabbitMQTypes, FieldValueTest,
    testing::Values(ValueCase{"Boolean", {true}, "74 01"},
                    ValueCase{"SignedByte", {std::int8_t{-2}}, "62 FE"},
                    ValueCase{"UnsignedByte", {std::uint8_t{200}}, "42 C8"},
                    ValueCase{"SignedShort", {std::int16_t{-300}}, "73 FED4"},
                    ValueCase{"UnsignedShort", {std::uint16_t{60000}}, "75 EA60"},
                    ValueCase{"SignedLong", {std::int32_t{-1}}, "49 FFFFFFFF"},
                    ValueCase{"UnsignedLong", {std::uint32_t{4000000000u}}, "69 EE6B2800"},
                    ValueCase{"SignedLongLong", {std::int64_t{-2}}, "6C FFFFFFFFFFFFFFFE"},
                    ValueCase{"Float", {1.5f}, "66 3FC00000"},
                    ValueCase{"Double", {0.25}, "64 3FD0000000000000"},
                    ValueCase{"Decimal", {Decimal{2, 12345}}, "44 02 00003039"},
                    ValueCase{"LongString", {std::string("hi")}, "53 00000002 6869"},
                    ValueCase{"Array", {Array{{std::int32_t{1}}, {std::string("x")}}},
                              "41 0000000B 49 00000001 53 00000001 78"},
                    ValueCase{"Timestamp", {Timestamp{1700000000}}, "54 000000006553F100"},
                    ValueCase{"NestedTable", {Table{{"a", {false}}}}, "46 00000004 01 61 74 00"},
                    ValueCase{"Void", {Void{}}, "56"},
                    ValueCase{"ByteArray", {ByteArray{std::string("\x01\x02", 2)}}, "78 00000002 0102"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldTableTest, AnUnknownTypeTagIsRefused) {
    const std::string bytes = tableBytes(Hex("5A 00"));
    ByteReader in(bytes);
    (void)ReadTable(in);
    EXPECT_FALSE(in.Ok());
}

// n tables, each the only value of the one before.
std::string nestedTables(int depth) {
    std::string inner = Hex("00000000");
    for (int i = 0; i < depth; ++i) {
        std::string entry = Hex("01 6B 46") + inner;
        inner.clear();
        ByteWriter out(inner);
        out.LongString(entry);
    }
    return inner;
}

TEST(FieldTableTest, NestingIsBoundedSoAFrameCannotExhaustTheStack) {
    for (const auto& [depth, accepted] : {std::pair{kMaxTableDepth, true}, std::pair{kMaxTableDepth + 1, false}}) {
        const std::string bytes = nestedTables(depth);
        ByteReader in(bytes);
        (void)ReadTable(in);
        EXPECT_EQ(in.Ok(), accepted) << "depth " << depth;
    }
}

TEST(FieldTableTest, FindTakesTheFirstOfRepeatedNames) {
    const Table table{{"a", {std::int32_t{1}}}, {"b", {std::int32_t{2}}}, {"a", {std::int32_t{3}}}};
    ASSERT_NE(Find(table, "a"), nullptr);
    EXPECT_EQ(*Find(table, "a"), FieldValue{std::int32_t{1}});
    EXPECT_EQ(Find(table, "c"), nullptr);
}

}  // namespace
}  // namespace amqp
