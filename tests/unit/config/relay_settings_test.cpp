// SMTP_RELAYS, SMTP_RELAY_ORDER and SMTP_RATE_LIMIT: what each text gives, what the start
// refuses and in which words, and that no refusal shows a password.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace {

using config::Relay;
using config::TLSMode;

constexpr const char* kSyntax =
    "SMTP_RELAYS must be relays separated by blanks, each smtp://[user[:password]@]host[:port] or "
    "smtps://[user[:password]@]host[:port], got ";

std::string refusal(const std::string& shown, const std::string& why) {
    return kSyntax + ("\"" + shown + "\" (" + why + ")");
}

struct RelaysCase {
    const char* name;
    const char* text;
    std::vector<Relay> relays;  // empty: refused with `error`
    std::string error;
    friend void PrintTo(const RelaysCase& c, std::ostream* os) { *os << c.name; }
};

class ParseRelaysTest : public testing::TestWithParam<RelaysCase> {};

TEST_P(ParseRelaysTest, ParsesOrRefuses) {
    const auto parsed = config::ParseRelays(GetParam().text);
    if (GetParam().relays.empty()) {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().Message(), GetParam().error);
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    ASSERT_EQ(parsed->size(), GetParam().relays.size());
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        SCOPED_TRACE(i);
        const Relay& got = (*parsed)[i];
        const Relay& want = GetParam().relays[i];
        EXPECT_EQ(got.Host, want.Host);
        EXPECT_EQ(got.Port, want.Port);
        EXPECT_EQ(got.Username, want.Username);
        EXPECT_EQ(got.Password, want.Password);
        EXPECT_EQ(got.TLS, want.TLS);
        EXPECT_EQ(got.Name, want.Name);
    }
}

const Relay kPlainLocal{"localhost", "587", "", "", TLSMode::StartTLS, "localhost:587"};

const RelaysCase kRelays[] = {
    {"HostAloneTakesPort587AndStartTls", "smtp://localhost", {kPlainLocal}, ""},
    {"SmtpsTakesPort465AndImplicitTls", "smtps://mail.example.org",
     {{"mail.example.org", "465", "", "", TLSMode::Implicit, "mail.example.org:465"}}, ""},
    {"PortGiven", "smtp://mail.example.org:2525",
     {{"mail.example.org", "2525", "", "", TLSMode::StartTLS, "mail.example.org:2525"}}, ""},
    {"SchemeInCapitals", "SMTPS://mail.example.org",
     {{"mail.example.org", "465", "", "", TLSMode::Implicit, "mail.example.org:465"}}, ""},
    {"UserAndPassword", "smtp://apikey:s3cret@smtp.example.net:587",
     {{"smtp.example.net", "587", "apikey", "s3cret", TLSMode::StartTLS, "smtp.example.net:587"}}, ""},
    {"UserWithoutPassword", "smtp://apikey@smtp.example.net",
     {{"smtp.example.net", "587", "apikey", "", TLSMode::StartTLS, "smtp.example.net:587"}}, ""},
    {"PercentEncodedUserAndPassword", "smtp://no-reply%40velmora.test:p%40ss%3Aw%2Fd@mx.example.org",
     {{"mx.example.org", "587", "no-reply@velmora.test", "p@ss:w/d", TLSMode::StartTLS, "mx.example.org:587"}}, ""},
    {"IPv6LiteralKeepsItsBrackets", "smtp://[::1]:2525", {{"[::1]", "2525", "", "", TLSMode::StartTLS, "[::1]:2525"}},
     ""},
    {"IPv4Address", "smtps://127.0.0.1:4650",
     {{"127.0.0.1", "4650", "", "", TLSMode::Implicit, "127.0.0.1:4650"}}, ""},
    {"TrailingSlash", "smtp://localhost/", {kPlainLocal}, ""},
    {"SeveralInOrder", "smtp://a.example:25 smtps://u:p@b.example",
     {{"a.example", "25", "", "", TLSMode::StartTLS, "a.example:25"},
      {"b.example", "465", "u", "p", TLSMode::Implicit, "b.example:465"}}, ""},
    {"AnyRunOfBlanksSeparates", "\n smtp://a.example\t\tsmtp://b.example  \r\n",
     {{"a.example", "587", "", "", TLSMode::StartTLS, "a.example:587"},
      {"b.example", "587", "", "", TLSMode::StartTLS, "b.example:587"}}, ""},
    {"OnlyBlanks", "  \t", {}, refusal("  \\t", "no relay")},
    {"OtherScheme", "amqp://localhost", {}, refusal("amqp://localhost", "the scheme must be smtp or smtps")},
    {"NoScheme", "localhost:25", {}, refusal("localhost:25", "the scheme must be smtp or smtps")},
    {"NoSlashes", "smtp:localhost", {}, refusal("smtp:***", "no \"//\" after the scheme")},
    {"NoHost", "smtp://:25", {}, refusal("smtp://:25", "no host")},
    {"PortZero", "smtp://u@localhost:0", {},
     refusal("smtp://u@localhost:0", "port must be a whole number from 1 to 65535, got \"0\"")},
    {"PortTooLarge", "smtp://u@localhost:65536", {},
     refusal("smtp://u@localhost:65536", "port must be a whole number from 1 to 65535, got \"65536\"")},
    {"PortTooLargeWithoutUserIsHidden", "smtp://localhost:65536", {},
     refusal("smtp://localhost:***", "port must be a whole number from 1 to 65535")},
    {"EmptyPortAfterColonIsTheDefault", "smtp://localhost:", {kPlainLocal}, ""},
    {"PortName", "smtp://localhost:submission", {}, refusal("smtp://localhost:***", "invalid port after host")},
    {"APath", "smtp://localhost/mail", {}, refusal("smtp://localhost/mail", "nothing may follow the host and port")},
    {"AQuery", "smtp://localhost?tls=1", {}, refusal("smtp://localhost?tls=1", "nothing may follow the host and port")},
    {"AFragment", "smtp://localhost#x", {}, refusal("smtp://localhost#x", "nothing may follow the host and port")},
    {"UnclosedBracket", "smtp://[::1:25", {}, refusal("smtp://[::1:25", "missing ']' in host")},
    {"BadEscapeInPassword", "smtp://u:pa%zz@localhost", {},
     refusal("smtp://u:***@localhost", "invalid URL escape in user information")},
    {"TheSameRelayTwice", "smtp://a.example smtp://u@A.example:587", {},
     refusal("smtp://u@A.example:587", "A.example:587 is named twice")},
    {"SecondOfTwoIsNamed", "smtp://a.example ftp://b.example", {},
     refusal("ftp://b.example", "the scheme must be smtp or smtps")},
};

INSTANTIATE_TEST_SUITE_P(Relays, ParseRelaysTest, testing::ValuesIn(kRelays));

// A relay written wrongly in any way still keeps its password out of the refusal.
class RelayRefusalTest : public testing::TestWithParam<const char*> {};

TEST_P(RelayRefusalTest, NeverShowsThePassword) {
    const auto parsed = config::ParseRelays(GetParam());
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Message().find("s3cret"), std::string::npos) << parsed.error().Message();
    EXPECT_EQ(parsed.error().Message().find("314159"), std::string::npos) << parsed.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Relays, RelayRefusalTest,
                         testing::Values("smtp://user:s3cret@localhost:99999", "smtp://user:s3cret@localhost/path",
                                         "ftp://user:s3cret@localhost", "smtp://user:s3cret@",
                                         "smtp://user:s3/cret@localhost", "smtp://user:s3cret",
                                         "smtp://user:314159", "smtp://user:s3cret@[::1", "smtp:user:s3cret@localhost",
                                         "smtp://user:s3%cret@localhost", "smtp://a smtp://a:s3cret@a:587"));

struct RateCase {
    const char* name;
    const char* text;
    std::optional<double> rate;  // nothing: refused
    friend void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
};

class ParseRateLimitTest : public testing::TestWithParam<RateCase> {};

TEST_P(ParseRateLimitTest, ParsesOrRefuses) {
    const auto parsed = config::ParseRateLimit(GetParam().text);
    if (!GetParam().rate) {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().Message(),
                  std::string("SMTP_RATE_LIMIT must be a number of messages per second from 0.001 to 10000, such as "
                              "14 or 0.5, got \"") + GetParam().text + "\"");
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_DOUBLE_EQ(*parsed, *GetParam().rate);
}

const RateCase kRates[] = {
    {"Whole", "14", 14},
    {"Fraction", "0.5", 0.5},
    {"LongFraction", "2.125", 2.125},
    {"Smallest", "0.001", 0.001},
    {"Largest", "10000", 10000},
    {"LargestWithZeros", "10000.000", 10000},
    {"LeadingZeros", "007", 7},
    {"Zero", "0", std::nullopt},
    {"BelowTheSmallest", "0.0009", std::nullopt},
    {"AboveTheLargest", "10000.5", std::nullopt},
    {"Huge", "1e400", std::nullopt},
    {"Exponent", "1e2", std::nullopt},
    {"Negative", "-5", std::nullopt},
    {"Plus", "+5", std::nullopt},
    {"BarePointFirst", ".5", std::nullopt},
    {"BarePointLast", "5.", std::nullopt},
    {"Comma", "0,5", std::nullopt},
    {"Blank", " 5", std::nullopt},
    {"Unit", "5/s", std::nullopt},
    {"Infinity", "inf", std::nullopt},
    {"NotANumber", "nan", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Rates, ParseRateLimitTest, testing::ValuesIn(kRates));

TEST(ParseRelayOrderTest, FailoverOrRoundRobinAndNothingElse) {
    EXPECT_EQ(config::ParseRelayOrder("failover"), config::RelayOrder::Failover);
    EXPECT_EQ(config::ParseRelayOrder("roundrobin"), config::RelayOrder::RoundRobin);
    for (const char* text : {"Failover", "round-robin", "round robin", "random", " failover"}) {
        SCOPED_TRACE(text);
        const auto parsed = config::ParseRelayOrder(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().Message(),
                  std::string("SMTP_RELAY_ORDER must be \"failover\" or \"roundrobin\", got \"") + text + "\"");
    }
}

constexpr const char* kSettings[] = {"SMTP_RELAYS", "SMTP_RELAY_ORDER", "SMTP_RATE_LIMIT", "SMTP_HOST",
                                     "SMTP_PORT",   "SMTP_USER",        "SMTP_PASS",       "SMTP_TLS"};

class RelayLoadTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kSettings) ::unsetenv(name);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(RelayLoadTest, UnsetTheOneServerIsTheOneRelayInFailoverWithoutALimit) {
    ::setenv("SMTP_HOST", "[::1]", 1);
    ::setenv("SMTP_PORT", "2525", 1);
    ::setenv("SMTP_USER", "user", 1);
    ::setenv("SMTP_PASS", "pass", 1);
    ::setenv("SMTP_TLS", "implicit", 1);
    const auto cfg = config::Load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->SMTP.Host, "[::1]");
    EXPECT_EQ(cfg->SMTP.Port, "2525");
    ASSERT_EQ(cfg->SMTP.Relays.size(), 1u);
    const Relay& relay = cfg->SMTP.Relays.front();
    EXPECT_EQ(relay.Host, "[::1]");
    EXPECT_EQ(relay.Port, "2525");
    EXPECT_EQ(relay.Username, "user");
    EXPECT_EQ(relay.Password, "pass");
    EXPECT_EQ(relay.TLS, TLSMode::Implicit);
    EXPECT_EQ(relay.Name, "[::1]:2525");
    EXPECT_EQ(cfg->SMTP.Order, config::RelayOrder::Failover);
    EXPECT_EQ(cfg->SMTP.RateLimit, 0);
    EXPECT_TRUE(config::StartNotes(*cfg).empty());
}

// A configuration built field by field, as tests and tools do, still has its one relay.
TEST(RelaysOf, AConfigurationWithoutRelaysHasItsOneServer) {
    config::SMTPConfig smtp{"::1", "25", "user", "pass", "from@example.org", TLSMode::Implicit};
    const auto relays = config::RelaysOf(smtp);
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].Host, "::1");
    EXPECT_EQ(relays[0].Port, "25");
    EXPECT_EQ(relays[0].Username, "user");
    EXPECT_EQ(relays[0].Password, "pass");
    EXPECT_EQ(relays[0].TLS, TLSMode::Implicit);
    EXPECT_EQ(relays[0].Name, "[::1]:25");
    smtp.Relays = {Relay{"a.example", "587", "", "", TLSMode::StartTLS, "a.example:587"},
                   Relay{"b.example", "587", "", "", TLSMode::StartTLS, "b.example:587"}};
    EXPECT_EQ(config::RelaysOf(smtp).size(), 2u);
    EXPECT_EQ(config::RelaysOf(smtp)[1].Name, "b.example:587");
}

TEST_F(RelayLoadTest, RelaysSetTheOneServerFieldsToTheFirst) {
    ::setenv("SMTP_RELAYS", "smtps://u:p@first.example smtp://second.example", 1);
    ::setenv("SMTP_RELAY_ORDER", "roundrobin", 1);
    ::setenv("SMTP_RATE_LIMIT", "0.5", 1);
    const auto cfg = config::Load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    ASSERT_EQ(cfg->SMTP.Relays.size(), 2u);
    EXPECT_EQ(cfg->SMTP.Host, "first.example");
    EXPECT_EQ(cfg->SMTP.Port, "465");
    EXPECT_EQ(cfg->SMTP.Username, "u");
    EXPECT_EQ(cfg->SMTP.Password, "p");
    EXPECT_EQ(cfg->SMTP.TLS, TLSMode::Implicit);
    EXPECT_EQ(cfg->SMTP.Order, config::RelayOrder::RoundRobin);
    EXPECT_EQ(cfg->SMTP.RateLimit, 0.5);
}

TEST_F(RelayLoadTest, RelaysBesideTheOneServerSettingsFailNamingThem) {
    ::setenv("SMTP_RELAYS", "smtp://localhost", 1);
    for (const char* name : {"SMTP_HOST", "SMTP_PORT", "SMTP_USER", "SMTP_PASS", "SMTP_TLS"}) {
        SCOPED_TRACE(name);
        ::setenv(name, "x", 1);
        const auto cfg = config::Load();
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().Message(), std::string("SMTP_RELAYS replaces SMTP_HOST, SMTP_PORT, SMTP_USER, "
                                                     "SMTP_PASS and SMTP_TLS, but these are set beside it: ") +
                                             name);
        ::unsetenv(name);
    }
    ::setenv("SMTP_HOST", "x", 1);
    ::setenv("SMTP_PASS", "x", 1);
    ::setenv("SMTP_TLS", "", 1);  // empty counts as unset, as everywhere
    const auto cfg = config::Load();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), "SMTP_RELAYS replaces SMTP_HOST, SMTP_PORT, SMTP_USER, SMTP_PASS and SMTP_TLS, "
                                     "but these are set beside it: SMTP_HOST, SMTP_PASS");
}

TEST_F(RelayLoadTest, MalformedSettingsFailTheLoad) {
    struct Case {
        const char* name;
        const char* value;
        const char* starts;
    };
    for (const Case& c : {Case{"SMTP_RELAYS", "smtp://u:s3cret@localhost:0", "SMTP_RELAYS must be"},
                          Case{"SMTP_RELAY_ORDER", "random", "SMTP_RELAY_ORDER must be"},
                          Case{"SMTP_RATE_LIMIT", "0", "SMTP_RATE_LIMIT must be"}}) {
        SCOPED_TRACE(c.name);
        ::setenv(c.name, c.value, 1);
        const auto cfg = config::Load();
        ASSERT_FALSE(cfg.has_value());
        EXPECT_TRUE(cfg.error().Message().starts_with(c.starts)) << cfg.error().Message();
        EXPECT_EQ(cfg.error().Message().find("s3cret"), std::string::npos);
        ::unsetenv(c.name);
    }
}

TEST_F(RelayLoadTest, APlainRelayOnPort465GetsANoteNamingIt) {
    ::setenv("SMTP_RELAYS", "smtp://a.example:465 smtps://b.example smtp://c.example", 1);
    const auto cfg = config::Load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(config::StartNotes(*cfg),
              std::vector<std::string>{
                  "SMTP_RELAYS: a.example:465 is smtp:// on port 465, which usually needs smtps:// (TLS from the "
                  "first byte)"});
}

}  // namespace
