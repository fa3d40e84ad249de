#include "smtp/data_encoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>

namespace {

struct DataCase {
    const char* name;
    std::string message;
    std::string wire;
    friend void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }
};

std::string encodeInOnePiece(std::string_view message) {
    const std::array<std::string_view, 1> pieces = {message};
    return smtp::EncodeData(pieces);
}

class DataEncoderTest : public testing::TestWithParam<DataCase> {};

TEST_P(DataEncoderTest, OnePiece) { EXPECT_EQ(encodeInOnePiece(GetParam().message), GetParam().wire); }

// The state carried between pieces must make every split invisible.
TEST_P(DataEncoderTest, SplitIntoTwoPiecesAtEveryOffset) {
    const DataCase& c = GetParam();
    for (std::size_t cut = 0; cut <= c.message.size(); ++cut) {
        const std::string_view message = c.message;
        const std::array<std::string_view, 2> pieces = {message.substr(0, cut), message.substr(cut)};
        EXPECT_EQ(smtp::EncodeData(pieces), c.wire) << "cut at " << cut;
    }
}

TEST_P(DataEncoderTest, OneByteAtATime) {
    const DataCase& c = GetParam();
    smtp::DataEncoder encoder;
    std::string out;
    for (char byte : c.message) encoder.Append(std::string_view(&byte, 1), out);
    encoder.Finish(out);
    EXPECT_EQ(out, c.wire);
}

TEST_P(DataEncoderTest, SizeIsComputedExactly) {
    const std::array<std::string_view, 1> pieces = {GetParam().message};
    EXPECT_EQ(smtp::DataEncoder::EncodedSize(pieces), GetParam().wire.size());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, DataEncoderTest,
    testing::Values(
        DataCase{"Empty", "", ".\r\n"},
        DataCase{"CrLfLinesUnchanged", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
        DataCase{"BareLfBecomesCrLf", "a\nb\n", "a\r\nb\r\n.\r\n"},
        DataCase{"NoFinalLineEnd", "abc", "abc\r\n.\r\n"},
        DataCase{"LeadingDotOnFirstLine", ".hidden\r\n", "..hidden\r\n.\r\n"},
        DataCase{"LeadingDotAfterBareLf", "a\n.b\n..c", "a\r\n..b\r\n...c\r\n.\r\n"},
        DataCase{"LoneDotLine", "a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
        DataCase{"DotInsideLineUntouched", "a.b\r\n", "a.b\r\n.\r\n"},
        DataCase{"CrPairsWithNextByte", "a\rb", "a\rb\r\n.\r\n"},
        DataCase{"DotAfterBareCrIsNotALineStart", "a\r.b", "a\r.b\r\n.\r\n"},
        DataCase{"CrCrLfSecondCrIsPaired", "a\r\r\nb", "a\r\r\r\nb\r\n.\r\n"},
        DataCase{"TrailingCrGetsLf", "a\r", "a\r\n.\r\n"},
        DataCase{"TrailingPairedCrGetsCrLf", "a\r\r", "a\r\r\r\n.\r\n"},
        DataCase{"EmptyLinesKept", "\n\n", "\r\n\r\n.\r\n"},
        DataCase{"NonAsciiBytesPassThrough", "caf\xc3\xa9\n", "caf\xc3\xa9\r\n.\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A message reaches the encoder as header block and body; a dot that starts the body
// starts a line because the header block ends with one.
TEST(DataEncoderPieces, HeaderAndBodyEncodeAsOneMessage) {
    const std::array<std::string_view, 2> pieces = {"Subject: x\r\n\r\n", ".top\nend"};
    EXPECT_EQ(smtp::EncodeData(pieces), "Subject: x\r\n\r\n..top\r\nend\r\n.\r\n");
}

}  // namespace
