#include "dkim/dns_record.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(DnsRecord, NamesTheKeyUnderTheSelector) {
    EXPECT_EQ(dkim::DnsRecord("velmora.example", "mail", dkim::Algorithm::Ed25519Sha256,
                              "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="),
              "mail._domainkey.velmora.example. IN TXT "
              "\"v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\"");
}

// A 4096-bit RSA key's p= alone is 736 characters.
TEST(DnsRecord, SplitsALongTextIntoStringsOfAtMost255) {
    const std::string key(736, 'K');
    const std::string record = dkim::DnsRecord("velmora.example", "s1", dkim::Algorithm::RsaSha256, key);
    const std::string prefix = "s1._domainkey.velmora.example. IN TXT ";
    ASSERT_TRUE(record.starts_with(prefix)) << record;
    std::string joined;
    const std::regex quoted("\"([^\"]*)\"");
    std::string rest = record.substr(prefix.size());
    int strings = 0;
    for (std::sregex_iterator it(rest.begin(), rest.end(), quoted), end; it != end; ++it) {
        EXPECT_LE((*it)[1].length(), dkim::kTxtStringMax);
        joined += (*it)[1].str();
        ++strings;
    }
    EXPECT_EQ(strings, 3);
    EXPECT_EQ(joined, "v=DKIM1; k=rsa; p=" + key);
}

}  // namespace
