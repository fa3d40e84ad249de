#include "dkim/signature_field.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dkim::HeaderField;

std::vector<std::string> lines(const std::string& field) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = field.find("\r\n", start)) != std::string::npos; start = end + 2) {
        out.push_back(field.substr(start, end - start));
    }
    out.push_back(field.substr(start));
    return out;
}

dkim::SignatureTags sampleTags() {
    dkim::SignatureTags tags;
    tags.SigningAlgorithm = dkim::Algorithm::Ed25519Sha256;
    tags.Domain = "velmora.example";
    tags.Selector = "mail2027";
    tags.Timestamp = 1798675200;
    tags.SignedFields = {"from", "to", "subject", "date", "message-id", "mime-version", "content-type",
                         "content-transfer-encoding"};
    tags.BodyHash = "2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=";
    return tags;
}

TEST(UnsignedField, FoldsTheTagsAtSpacesAndBetweenNames) {
    EXPECT_EQ(dkim::UnsignedField(sampleTags()),
              "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=velmora.example;\r\n"
              "\ts=mail2027; t=1798675200; h=from:to:subject:date:message-id:mime-version:\r\n"
              "\tcontent-type:content-transfer-encoding; bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7X\r\n"
              "\tIkfJVOzv8=; b=");
}

TEST(UnsignedField, SplitsAValueLongerThanALine) {
    dkim::SignatureTags tags = sampleTags();
    tags.Domain = std::string(60, 'd');
    tags.BodyHash = std::string(200, 'A');
    const std::string field = dkim::UnsignedField(tags);
    for (const std::string& line : lines(field)) EXPECT_LE(line.size(), dkim::kFoldWidth) << line;
    // Folds stand only where white space may: without it the tags are as they were.
    std::string bare = field;
    std::erase_if(bare, [](char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; });
    EXPECT_EQ(bare, "DKIM-Signature:v=1;a=ed25519-sha256;c=relaxed/relaxed;d=" + tags.Domain +
                        ";s=mail2027;t=1798675200;h=from:to:subject:date:message-id:mime-version:content-type:"
                        "content-transfer-encoding;bh=" + tags.BodyHash + ";b=");
}

TEST(SignedField, FoldsTheSignatureAndEndsTheField) {
    const std::string unsignedField = dkim::UnsignedField(sampleTags());
    const std::string signature(344, 'S');
    const std::string field = dkim::SignedField(unsignedField, signature);
    ASSERT_TRUE(field.starts_with(unsignedField));
    ASSERT_TRUE(field.ends_with("S\r\n"));
    const std::vector<std::string> all = lines(field.substr(0, field.size() - 2));
    for (const std::string& line : all) EXPECT_LE(line.size(), dkim::kFoldWidth) << line;
    std::string value = field.substr(unsignedField.size());
    std::erase_if(value, [](char c) { return c == '\r' || c == '\n' || c == '\t'; });
    EXPECT_EQ(value, signature);
}

struct NamesCase {
    const char* name;
    std::vector<HeaderField> fields;
    std::vector<std::string> signedNames;

    friend void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }
};

class SignedFieldNamesTest : public testing::TestWithParam<NamesCase> {};

TEST_P(SignedFieldNamesTest, ListsThePresentOnes) {
    EXPECT_EQ(dkim::SignedFieldNames(GetParam().fields), GetParam().signedNames);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, SignedFieldNamesTest,
    testing::Values(
        NamesCase{"AllEightInTheMessagesOrder",
                  {{"Content-Transfer-Encoding", " quoted-printable"},
                   {"Content-Type", " text/html"},
                   {"MIME-Version", " 1.0"},
                   {"Message-ID", " <a@b>"},
                   {"Date", " x"},
                   {"Subject", " s"},
                   {"To", " t@b"},
                   {"From", " f@b"}},
                  {"content-transfer-encoding", "content-type", "mime-version", "message-id", "date", "subject", "to",
                   "from"}},
        NamesCase{"OthersLeftOut", {{"From", " f@b"}, {"X-Mailer", " m"}, {"Received", " r"}, {"Subject", " s"}},
                  {"from", "subject"}},
        NamesCase{"AnyLetterCase", {{"FROM", " f@b"}, {"message-id", " <a@b>"}}, {"from", "message-id"}},
        NamesCase{"RepeatedOnceEach", {{"To", " a@b"}, {"From", " f@b"}, {"To", " c@d"}}, {"to", "from", "to"}},
        NamesCase{"NoneToSign", {{"X-Mailer", " m"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SigningInput, TakesRepeatedFieldsFromTheBottomAndEndsWithTheSignatureField) {
    const std::vector<HeaderField> fields = {
        {"To", " first@b"}, {"Subject", "  Two\r\n  words "}, {"To", " second@b"}, {"X-Other", " x"}};
    const std::vector<std::string> names = {"to", "subject", "to", "to", "date"};
    const std::string unsignedField = "DKIM-Signature: v=1; a=rsa-sha256;\r\n\tb=";
    EXPECT_EQ(dkim::SigningInput(fields, names, unsignedField),
              "to:second@b\r\n"
              "subject:Two words\r\n"
              "to:first@b\r\n"
              "dkim-signature:v=1; a=rsa-sha256; b=");
}

}  // namespace
