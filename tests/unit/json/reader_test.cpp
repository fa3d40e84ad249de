#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps the text alive beside the reader, as a caller must.
class ReaderTest : public testing::Test {
protected:
    json::Reader Open(std::string text) {
        text_ = std::move(text);
        const auto valid = json::Validate(text_);
        EXPECT_TRUE(valid.has_value()) << valid.error().Message();
        return json::Reader(*valid);
    }

private:
    std::string text_;
};

TEST_F(ReaderTest, WalksAnObjectMemberByMember) {
    auto reader = Open(R"( { "a\"b" : "x\\y" , "n": -1.5e3, "t":true, "z" : null } )");
    ASSERT_EQ(reader.Peek(), json::Kind::Object);
    ASSERT_TRUE(reader.EnterObject());

    EXPECT_EQ(reader.NextKey(), R"(a\"b)");
    EXPECT_EQ(reader.ReadRawString(), R"(x\\y)");
    EXPECT_EQ(reader.NextKey(), "n");
    EXPECT_EQ(reader.Peek(), json::Kind::Number);
    EXPECT_EQ(reader.ReadRawScalar(), "-1.5e3");
    EXPECT_EQ(reader.NextKey(), "t");
    EXPECT_EQ(reader.Peek(), json::Kind::Bool);
    EXPECT_EQ(reader.ReadRawScalar(), "true");
    EXPECT_EQ(reader.NextKey(), "z");
    EXPECT_EQ(reader.Peek(), json::Kind::Null);
    EXPECT_EQ(reader.ReadRawScalar(), "null");
    EXPECT_EQ(reader.NextKey(), std::nullopt);
}

TEST_F(ReaderTest, WalksAnArrayElementByElement) {
    auto reader = Open(R"([ "a", 2 ,[ ], {}])");
    ASSERT_TRUE(reader.EnterArray());
    std::vector<json::Kind> kinds;
    while (reader.NextElement()) {
        kinds.push_back(reader.Peek());
        reader.Skip();
    }
    EXPECT_EQ(kinds, (std::vector{json::Kind::String, json::Kind::Number, json::Kind::Array, json::Kind::Object}));
}

TEST_F(ReaderTest, EmptyContainersEndAtOnce) {
    auto reader = Open(R"([{}, []])");
    ASSERT_TRUE(reader.EnterArray());
    ASSERT_TRUE(reader.NextElement());
    ASSERT_TRUE(reader.EnterObject());
    EXPECT_EQ(reader.NextKey(), std::nullopt);
    ASSERT_TRUE(reader.NextElement());
    ASSERT_TRUE(reader.EnterArray());
    EXPECT_FALSE(reader.NextElement());
    EXPECT_FALSE(reader.NextElement());
}

// Brackets and escaped quotes inside strings must not confuse the skip's level count.
TEST_F(ReaderTest, SkipPassesOverNestedValuesWithTrickyStrings) {
    auto reader = Open(R"({"skip": {"a": ["]", "}", "\"]", {"b": [[["x\\"]]]}]}, "next": "kept"})");
    ASSERT_TRUE(reader.EnterObject());
    EXPECT_EQ(reader.NextKey(), "skip");
    reader.Skip();
    EXPECT_EQ(reader.NextKey(), "next");
    EXPECT_EQ(reader.ReadRawString(), "kept");
    EXPECT_EQ(reader.NextKey(), std::nullopt);
}

TEST_F(ReaderTest, SkipPassesOverDeepNesting) {
    auto reader = Open(R"({"deep": )" + std::string(9999, '[') + std::string(9999, ']') + R"(, "after": 1})");
    ASSERT_TRUE(reader.EnterObject());
    EXPECT_EQ(reader.NextKey(), "deep");
    reader.Skip();
    EXPECT_EQ(reader.NextKey(), "after");
}

TEST_F(ReaderTest, CallsThatDoNotFitTheValueMoveNothing) {
    auto reader = Open(R"(["s", 1])");
    EXPECT_FALSE(reader.EnterObject());
    EXPECT_EQ(reader.ReadRawString(), std::nullopt);
    EXPECT_EQ(reader.ReadRawScalar(), std::nullopt);
    ASSERT_TRUE(reader.EnterArray());
    ASSERT_TRUE(reader.NextElement());
    EXPECT_EQ(reader.ReadRawScalar(), std::nullopt);
    EXPECT_FALSE(reader.EnterArray());
    EXPECT_EQ(reader.ReadRawString(), "s");
}

}  // namespace
