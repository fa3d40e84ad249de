#include "config/config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::array kVariables = {"MAX_WORKERS", "RABBITMQ_URL", "QUEUE_NAME", "SMTP_HOST", "SMTP_PORT",
                                   "SMTP_USER",   "SMTP_PASS",    "SMTP_FROM",  "SMTP_TLS",  "LOG_LEVEL",
                                   "MAX_MESSAGE_BYTES", "LOG_FORMAT", "METRICS_ADDR", "RABBITMQ_RECONNECT",
                                   "SMTP_HELO_NAME", "SMTP_KEEPALIVE", "SMTP_IDLE_SECONDS", "SMTP_MAX_MESSAGES",
                                   "IO_THREADS", "SMTP_RELAYS", "SMTP_RELAY_ORDER", "SMTP_RATE_LIMIT",
                                   "EMAIL_TEXT_PART", "DKIM_DOMAIN", "DKIM_SELECTOR", "DKIM_KEY_FILE"};

// Each test starts from an environment with none of the service's variables set.
class LoadTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) ::unsetenv(name);
    }
    void TearDown() override { SetUp(); }

    static config::Config load() {
        auto cfg = config::Load();
        EXPECT_TRUE(cfg.has_value());
        return *cfg;
    }
};

TEST_F(LoadTest, DefaultsWhenNothingIsSet) {
    const auto cfg = load();
    EXPECT_EQ(cfg.App.MaxWorkers, 5);
    EXPECT_EQ(cfg.RabbitMQ.URL, "amqp://guest:guest@localhost:5672/");
    EXPECT_EQ(cfg.RabbitMQ.QueueName, "email_queue");
    EXPECT_EQ(cfg.SMTP.Host, "smtp.gmail.com");
    EXPECT_EQ(cfg.SMTP.Port, "587");
    EXPECT_EQ(cfg.SMTP.Username, "");
    EXPECT_EQ(cfg.SMTP.Password, "");
    EXPECT_EQ(cfg.SMTP.From, "");
    EXPECT_EQ(cfg.App.LogLevel, "info");
    EXPECT_EQ(cfg.RabbitMQ.MaxMessageBytes, 1048576u);
    EXPECT_EQ(cfg.RabbitMQ.Addresses, std::vector<std::string>{"amqp://guest:guest@localhost:5672/"});
    EXPECT_FALSE(cfg.RabbitMQ.Reconnect);
    EXPECT_EQ(cfg.SMTP.HeloName, "localhost");
    EXPECT_FALSE(cfg.SMTP.KeepAlive);
    EXPECT_EQ(cfg.SMTP.IdleSeconds, 30u);
    EXPECT_EQ(cfg.SMTP.MaxMessages, 100u);
    EXPECT_FALSE(cfg.Email.TextPart);
    EXPECT_FALSE(cfg.Email.DKIM.Enabled());
}

TEST_F(LoadTest, EmptyValuesCountAsUnset) {
    for (const char* name : kVariables) ::setenv(name, "", 1);
    const auto cfg = load();
    EXPECT_EQ(cfg.App.MaxWorkers, 5);
    EXPECT_EQ(cfg.RabbitMQ.QueueName, "email_queue");
    EXPECT_EQ(cfg.SMTP.Port, "587");
    EXPECT_EQ(cfg.App.LogLevel, "info");
    EXPECT_EQ(cfg.RabbitMQ.MaxMessageBytes, 1048576u);
}

TEST_F(LoadTest, ValuesAreTakenUnchanged) {
    ::setenv("RABBITMQ_URL", "amqps://u:p@broker:5671/vh", 1);
    ::setenv("QUEUE_NAME", " padded queue ", 1);
    ::setenv("SMTP_HOST", "mail.example.org", 1);
    ::setenv("SMTP_PORT", "submission", 1);
    ::setenv("SMTP_USER", "User@Example.org", 1);
    ::setenv("SMTP_PASS", "\"quoted\" pass ", 1);
    ::setenv("SMTP_FROM", "Velmora <no-reply@velmora.test>", 1);
    ::setenv("LOG_LEVEL", "DEBUG", 1);
    const auto cfg = load();
    EXPECT_EQ(cfg.RabbitMQ.URL, "amqps://u:p@broker:5671/vh");
    EXPECT_EQ(cfg.RabbitMQ.QueueName, " padded queue ");
    EXPECT_EQ(cfg.SMTP.Host, "mail.example.org");
    EXPECT_EQ(cfg.SMTP.Port, "submission");
    EXPECT_EQ(cfg.SMTP.Username, "User@Example.org");
    EXPECT_EQ(cfg.SMTP.Password, "\"quoted\" pass ");
    EXPECT_EQ(cfg.SMTP.From, "Velmora <no-reply@velmora.test>");
    EXPECT_EQ(cfg.App.LogLevel, "DEBUG");
}

TEST_F(LoadTest, SmtpTlsIsStartTlsOrImplicit) {
    EXPECT_EQ(load().SMTP.TLS, config::TLSMode::StartTLS);
    ::setenv("SMTP_TLS", "starttls", 1);
    EXPECT_EQ(load().SMTP.TLS, config::TLSMode::StartTLS);
    ::setenv("SMTP_TLS", "implicit", 1);
    EXPECT_EQ(load().SMTP.TLS, config::TLSMode::Implicit);
    for (const char* value : {"IMPLICIT", "tls", "ssl", " implicit", "none"}) {
        SCOPED_TRACE(value);
        ::setenv("SMTP_TLS", value, 1);
        const auto cfg = config::Load();
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().Message(),
                  std::string("SMTP_TLS must be \"starttls\" or \"implicit\", got \"") + value + "\"");
    }
}

TEST_F(LoadTest, Port465WithStartTlsGetsANote) {
    struct Case {
        const char* port;
        const char* tls;
        bool noted;
    };
    for (const Case& c : {Case{"465", "", true}, Case{"465", "starttls", true}, Case{"465", "implicit", false},
                          Case{"587", "", false}}) {
        SCOPED_TRACE(std::string(c.port) + " " + c.tls);
        ::setenv("SMTP_PORT", c.port, 1);
        ::setenv("SMTP_TLS", c.tls, 1);
        const auto notes = config::StartNotes(load());
        if (c.noted) {
            EXPECT_EQ(notes, std::vector<std::string>{
                                 "SMTP_PORT is 465, which usually needs SMTP_TLS=implicit (TLS from the first byte)"});
        } else {
            EXPECT_TRUE(notes.empty());
        }
    }
}

// The text is kept as given; the note tells at start what every send will then meet.
TEST_F(LoadTest, PortThatIsNoPortNumberGetsANote) {
    for (const char* port : {"70000", "abc", "0", "+25"}) {
        SCOPED_TRACE(port);
        ::setenv("SMTP_PORT", port, 1);
        EXPECT_EQ(config::StartNotes(load()),
                  std::vector<std::string>{"SMTP_PORT: port must be a whole number from 1 to 65535, got \"" +
                                           std::string(port) + "\"; every send will fail"});
    }
}

TEST_F(LoadTest, MaxWorkersIsConvertedAtLoad) {
    ::setenv("MAX_WORKERS", "+007", 1);
    EXPECT_EQ(load().App.MaxWorkers, 7);
    ::setenv("MAX_WORKERS", "ten", 1);
    EXPECT_EQ(load().App.MaxWorkers, 0);
}

TEST_F(LoadTest, AMalformedMessageLimitFailsTheLoadNamingTheSetting) {
    ::setenv("MAX_MESSAGE_BYTES", "2048", 1);
    EXPECT_EQ(load().RabbitMQ.MaxMessageBytes, 2048u);
    ::setenv("MAX_MESSAGE_BYTES", "1MB", 1);
    const auto cfg = config::Load();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(),
              "MAX_MESSAGE_BYTES must be a whole number of bytes from 1 to 18446744073709551615, got \"1MB\"");
}

TEST_F(LoadTest, MetricsAndLogFormatAreOffUntilSet) {
    const auto cfg = load();
    EXPECT_EQ(cfg.App.Log, config::LogFormat::Text);
    EXPECT_EQ(cfg.App.Metrics.Port, 0);
    ::setenv("LOG_FORMAT", "json", 1);
    ::setenv("METRICS_ADDR", "[::1]:9464", 1);
    const auto set = load();
    EXPECT_EQ(set.App.Log, config::LogFormat::Json);
    EXPECT_EQ(set.App.Metrics.Host, "[::1]");
    EXPECT_EQ(set.App.Metrics.Port, 9464);
}

TEST_F(LoadTest, AMalformedLogFormatOrMetricsAddressFailsTheLoadNamingTheSetting) {
    ::setenv("LOG_FORMAT", "JSON", 1);
    auto cfg = config::Load();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), "LOG_FORMAT must be \"text\" or \"json\", got \"JSON\"");
    ::setenv("LOG_FORMAT", "text", 1);
    ::setenv("METRICS_ADDR", "9464", 1);
    cfg = config::Load();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(),
              "METRICS_ADDR must be host:port or [IPv6 address]:port with a port from 1 to 65535, got \"9464\"");
}

struct ListenAddressCase {
    const char* name;
    const char* text;
    const char* host;  // null: refused
    std::uint16_t port = 0;

    friend void PrintTo(const ListenAddressCase& c, std::ostream* os) { *os << c.name; }
};

class ParseListenAddressTest : public testing::TestWithParam<ListenAddressCase> {};

TEST_P(ParseListenAddressTest, SplitsOrRefuses) {
    const ListenAddressCase& c = GetParam();
    const auto parsed = config::ParseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.host != nullptr);
    if (parsed) {
        EXPECT_EQ(parsed->Host, c.host);
        EXPECT_EQ(parsed->Port, c.port);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseListenAddressTest,
    testing::Values(ListenAddressCase{"Loopback", "127.0.0.1:9464", "127.0.0.1", 9464},
                    ListenAddressCase{"Any", "0.0.0.0:9464", "0.0.0.0", 9464},
                    ListenAddressCase{"Ipv6", "[::1]:9464", "[::1]", 9464},
                    ListenAddressCase{"Ipv6Any", "[::]:1", "[::]", 1},
                    ListenAddressCase{"Name", "localhost:65535", "localhost", 65535},
                    ListenAddressCase{"NoPort", "127.0.0.1", nullptr}, ListenAddressCase{"EmptyPort", "127.0.0.1:", nullptr},
                    ListenAddressCase{"NoHost", ":9464", nullptr}, ListenAddressCase{"PortZero", "127.0.0.1:0", nullptr},
                    ListenAddressCase{"PortTooLarge", "127.0.0.1:65536", nullptr},
                    ListenAddressCase{"SignedPort", "127.0.0.1:+80", nullptr},
                    ListenAddressCase{"PortWithBlank", "127.0.0.1:80 ", nullptr},
                    ListenAddressCase{"Ipv6WithoutBrackets", "::1:9464", nullptr},
                    ListenAddressCase{"EmptyBrackets", "[]:9464", nullptr},
                    ListenAddressCase{"UnclosedBracket", "[::1:9464", nullptr},
                    ListenAddressCase{"BracketsInside", "[[::1]]:9464", nullptr},
                    // The port rule of SMTP_PORT: five digits at most, leading zeros taken.
                    ListenAddressCase{"PortWithLeadingZeros", "127.0.0.1:09464", "127.0.0.1", 9464},
                    ListenAddressCase{"PortOfSixDigits", "127.0.0.1:009464", nullptr},
                    ListenAddressCase{"BracketedName", "[localhost]:9464", "[localhost]", 9464}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadTest, ReconnectIsTrueOrFalseAndAnythingElseFailsNamingTheSetting) {
    ::setenv("RABBITMQ_RECONNECT", "true", 1);
    EXPECT_TRUE(load().RabbitMQ.Reconnect);
    ::setenv("RABBITMQ_RECONNECT", "false", 1);
    EXPECT_FALSE(load().RabbitMQ.Reconnect);
    for (const char* text : {"TRUE", "1", "yes", " true"}) {
        SCOPED_TRACE(text);
        ::setenv("RABBITMQ_RECONNECT", text, 1);
        const auto cfg = config::Load();
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().Message(),
                  std::string("RABBITMQ_RECONNECT must be \"true\" or \"false\", got \"") + text + "\"");
    }
}

TEST_F(LoadTest, SeveralAddressesAreSplitAtSpacesAndTheURLIsKeptWhole) {
    ::setenv("RABBITMQ_URL", "amqp://u:p@a:5672/v  amqp://u:p@b:5673/v amqp://u:p@c/v ", 1);
    const auto cfg = load();
    EXPECT_EQ(cfg.RabbitMQ.URL, "amqp://u:p@a:5672/v  amqp://u:p@b:5673/v amqp://u:p@c/v ");
    EXPECT_EQ(cfg.RabbitMQ.Addresses,
              (std::vector<std::string>{"amqp://u:p@a:5672/v", "amqp://u:p@b:5673/v", "amqp://u:p@c/v"}));
}

struct AddressesCase {
    const char* name;
    const char* text;
    std::vector<std::string> addresses;

    friend void PrintTo(const AddressesCase& c, std::ostream* os) { *os << c.name; }
};

class SplitAddressesTest : public testing::TestWithParam<AddressesCase> {};

TEST_P(SplitAddressesTest, Splits) { EXPECT_EQ(config::SplitAddresses(GetParam().text), GetParam().addresses); }

// Fewer than two addresses: the text stays whole, so one address is read (and its faults
// reported) exactly as before lists existed.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitAddressesTest,
    testing::Values(AddressesCase{"One", "amqp://h/", {"amqp://h/"}},
                    AddressesCase{"OneWithBlanksAroundStaysWhole", " amqp://h/ ", {" amqp://h/ "}},
                    AddressesCase{"BlanksOnlyStayWhole", "   ", {"   "}},
                    AddressesCase{"Two", "amqp://a/ amqps://b/", {"amqp://a/", "amqps://b/"}},
                    AddressesCase{"RunsOfBlanks", "  amqp://a/   amqp://b/  ", {"amqp://a/", "amqp://b/"}},
                    AddressesCase{"CommaIsPartOfAnAddress", "amqp://u:p,q@a/ amqp://b/", {"amqp://u:p,q@a/", "amqp://b/"}},
                    AddressesCase{"TabIsNotASeparator", "amqp://a/\tamqp://b/", {"amqp://a/\tamqp://b/"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadTest, ConnectionReuseSettings) {
    ::setenv("SMTP_HELO_NAME", "mailer.velmora.example", 1);
    ::setenv("SMTP_KEEPALIVE", "true", 1);
    ::setenv("SMTP_IDLE_SECONDS", "5", 1);
    ::setenv("SMTP_MAX_MESSAGES", "1", 1);
    auto cfg = load();
    EXPECT_EQ(cfg.SMTP.HeloName, "mailer.velmora.example");
    EXPECT_TRUE(cfg.SMTP.KeepAlive);
    EXPECT_EQ(cfg.SMTP.IdleSeconds, 5u);
    EXPECT_EQ(cfg.SMTP.MaxMessages, 1u);
    ::setenv("SMTP_KEEPALIVE", "false", 1);
    EXPECT_FALSE(load().SMTP.KeepAlive);
}

TEST_F(LoadTest, MalformedConnectionSettingsFailTheLoadNamingTheSetting) {
    struct Case {
        const char* variable;
        const char* value;
        const char* error;
    };
    for (const Case& c : {
             Case{"SMTP_HELO_NAME", "mailer_1.example",
                  "SMTP_HELO_NAME must be a domain name or an address literal ([192.0.2.1], [IPv6:2001:db8::1]), "
                  "got \"mailer_1.example\""},
             Case{"SMTP_KEEPALIVE", "yes", "SMTP_KEEPALIVE must be \"true\" or \"false\", got \"yes\""},
             Case{"SMTP_KEEPALIVE", "TRUE", "SMTP_KEEPALIVE must be \"true\" or \"false\", got \"TRUE\""},
             Case{"SMTP_IDLE_SECONDS", "0",
                  "SMTP_IDLE_SECONDS must be a whole number of seconds from 1 to 86400, got \"0\""},
             Case{"SMTP_IDLE_SECONDS", "30s",
                  "SMTP_IDLE_SECONDS must be a whole number of seconds from 1 to 86400, got \"30s\""},
             Case{"SMTP_MAX_MESSAGES", "1000001",
                  "SMTP_MAX_MESSAGES must be a whole number of messages from 1 to 1000000, got \"1000001\""},
         }) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        ::setenv(c.variable, c.value, 1);
        const auto cfg = config::Load();
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().Message(), c.error);
        ::unsetenv(c.variable);
    }
}

TEST_F(LoadTest, TextPartIsTrueOrFalseAndAnythingElseFailsNamingTheSetting) {
    ::setenv("EMAIL_TEXT_PART", "true", 1);
    EXPECT_TRUE(load().Email.TextPart);
    ::setenv("EMAIL_TEXT_PART", "false", 1);
    EXPECT_FALSE(load().Email.TextPart);
    for (const char* value : {"yes", "1", "True", " true"}) {
        SCOPED_TRACE(value);
        ::setenv("EMAIL_TEXT_PART", value, 1);
        const auto cfg = config::Load();
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().Message(), std::string("EMAIL_TEXT_PART must be \"true\" or \"false\", got \"") + value + "\"");
    }
}

TEST_F(LoadTest, DkimSettingsAreTakenTogether) {
    ::setenv("DKIM_DOMAIN", "velmora.example", 1);
    ::setenv("DKIM_SELECTOR", "20270104", 1);
    ::setenv("DKIM_KEY_FILE", "/etc/email-service/dkim.pem", 1);
    const auto cfg = load();
    EXPECT_TRUE(cfg.Email.DKIM.Enabled());
    EXPECT_EQ(cfg.Email.DKIM.Domain, "velmora.example");
    EXPECT_EQ(cfg.Email.DKIM.Selector, "20270104");
    EXPECT_EQ(cfg.Email.DKIM.KeyFile, "/etc/email-service/dkim.pem");
    // A refusal of ParseDKIM fails the load.
    ::unsetenv("DKIM_SELECTOR");
    const auto partial = config::Load();
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(partial.error().Message(),
              "DKIM_DOMAIN, DKIM_SELECTOR and DKIM_KEY_FILE must be set together or not at all; DKIM_SELECTOR is unset");
}

struct DkimCase {
    const char* name;
    std::string domain;
    std::string selector;
    std::string keyFile;
    std::string error;  // empty: taken

    friend void PrintTo(const DkimCase& c, std::ostream* os) { *os << c.name; }
};

class ParseDkimTest : public testing::TestWithParam<DkimCase> {};

TEST_P(ParseDkimTest, TakesOrRefuses) {
    const DkimCase& c = GetParam();
    const auto dkim = config::ParseDKIM(c.domain, c.selector, c.keyFile);
    if (!c.error.empty()) {
        ASSERT_FALSE(dkim.has_value());
        EXPECT_EQ(dkim.error().Message(), c.error);
        return;
    }
    ASSERT_TRUE(dkim.has_value()) << dkim.error().Message();
    EXPECT_EQ(dkim->Domain, c.domain);
    EXPECT_EQ(dkim->Selector, c.selector);
    EXPECT_EQ(dkim->KeyFile, c.keyFile);
}

constexpr const char* kTogether = "DKIM_DOMAIN, DKIM_SELECTOR and DKIM_KEY_FILE must be set together or not at all; ";
constexpr const char* kSelectorForm = "DKIM_SELECTOR must be labels of letters, digits and inner hyphens, separated by "
                                      "dots, got ";

INSTANTIATE_TEST_SUITE_P(
    Settings, ParseDkimTest,
    testing::Values(
        DkimCase{"NoneIsNoSigning", "", "", "", ""},
        DkimCase{"AllThree", "velmora.example", "mail", "/keys/dkim.pem", ""},
        DkimCase{"SelectorOfDigits", "velmora.example", "20270104", "k.pem", ""},
        DkimCase{"SelectorOfLabels", "velmora.example", "eu-1.mail", "k.pem", ""},
        DkimCase{"DomainUnset", "", "mail", "k.pem", std::string(kTogether) + "DKIM_DOMAIN is unset"},
        DkimCase{"KeyFileUnset", "velmora.example", "mail", "", std::string(kTogether) + "DKIM_KEY_FILE is unset"},
        DkimCase{"TwoUnset", "velmora.example", "", "", std::string(kTogether) + "DKIM_SELECTOR and DKIM_KEY_FILE are unset"},
        DkimCase{"DomainNotAName", "velmora_example", "mail", "k.pem",
                 "DKIM_DOMAIN must be a domain name, got \"velmora_example\""},
        DkimCase{"DomainWithTrailingDot", "velmora.example.", "mail", "k.pem",
                 "DKIM_DOMAIN must be a domain name, got \"velmora.example.\""},
        DkimCase{"SelectorWithSemicolon", "velmora.example", "mail; x=1", "k.pem",
                 std::string(kSelectorForm) + "\"mail; x=1\""},
        DkimCase{"SelectorEmptyLabel", "velmora.example", "mail..eu", "k.pem",
                 std::string(kSelectorForm) + "\"mail..eu\""},
        DkimCase{"SelectorOuterHyphen", "velmora.example", "-mail", "k.pem", std::string(kSelectorForm) + "\"-mail\""},
        DkimCase{"SelectorLineBreak", "velmora.example", "mail\r\nBcc: x", "k.pem",
                 std::string(kSelectorForm) + "\"mail\\r\\nBcc: x\""}),
    [](const auto& info) { return std::string(info.param.name); });

struct AlignmentCase {
    const char* name;
    const char* from;
    const char* user;
    std::string notedDomain;  // the sender's domain as the note names it; empty: no note

    friend void PrintTo(const AlignmentCase& c, std::ostream* os) { *os << c.name; }
};

class DkimAlignmentNoteTest : public LoadTest, public testing::WithParamInterface<AlignmentCase> {};

// DKIM_DOMAIN is velmora.example throughout.
TEST_P(DkimAlignmentNoteTest, NotesADomainThatIsNeitherTheSendersNorAParent) {
    const AlignmentCase& c = GetParam();
    ::setenv("DKIM_DOMAIN", "velmora.example", 1);
    ::setenv("DKIM_SELECTOR", "mail", 1);
    ::setenv("DKIM_KEY_FILE", "k.pem", 1);
    ::setenv("SMTP_FROM", c.from, 1);
    ::setenv("SMTP_USER", c.user, 1);
    const auto notes = config::StartNotes(load());
    if (c.notedDomain.empty()) {
        EXPECT_TRUE(notes.empty()) << testing::PrintToString(notes);
        return;
    }
    EXPECT_EQ(notes, std::vector<std::string>{"DKIM_DOMAIN \"velmora.example\" is neither the sender's domain \"" +
                                              c.notedDomain + "\" nor a parent of it: receivers that apply DMARC "
                                                              "will not count the signature"});
}

INSTANTIATE_TEST_SUITE_P(
    Senders, DkimAlignmentNoteTest,
    testing::Values(AlignmentCase{"SameDomain", "accounts@velmora.example", "", ""},
                    AlignmentCase{"SameDomainOtherCase", "Velmora <accounts@Velmora.Example>", "", ""},
                    AlignmentCase{"SenderBelowTheDomain", "no-reply@mail.velmora.example", "", ""},
                    AlignmentCase{"UserWhenFromIsEmpty", "", "mailer@velmora.example", ""},
                    AlignmentCase{"FromBeforeUser", "accounts@velmora.example", "mailer@provider.example", ""},
                    AlignmentCase{"OtherDomain", "Velmora <accounts@lernende.example>", "", "lernende.example"},
                    AlignmentCase{"DomainOnlyEndsAlike", "accounts@notvelmora.example", "", "notvelmora.example"},
                    AlignmentCase{"SenderIsTheParent", "accounts@example", "", "example"},
                    AlignmentCase{"UserOfOtherDomain", "", "mailer@smtp.provider.example", "smtp.provider.example"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeloNameCase {
    const char* name;
    std::string text;
    bool valid;

    friend void PrintTo(const HeloNameCase& c, std::ostream* os) { *os << c.name; }
};

class HeloNameTest : public testing::TestWithParam<HeloNameCase> {};

TEST_P(HeloNameTest, DomainOrAddressLiteral) { EXPECT_EQ(config::IsHeloName(GetParam().text), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Names, HeloNameTest,
    testing::Values(HeloNameCase{"Localhost", "localhost", true},
                    HeloNameCase{"FullyQualified", "mx-1.Velmora.example", true},
                    HeloNameCase{"DigitsOnlyLabel", "123.example", true},
                    HeloNameCase{"Longest63ByteLabel", std::string(63, 'a') + ".example", true},
                    HeloNameCase{"Label64Bytes", std::string(64, 'a') + ".example", false},
                    HeloNameCase{"Over255Bytes", std::string(250, 'a').replace(50, 1, ".").replace(100, 1, ".")
                                                     .replace(150, 1, ".").replace(200, 1, ".") + ".example", false},
                    HeloNameCase{"Empty", "", false}, HeloNameCase{"TrailingDot", "mx.example.", false},
                    HeloNameCase{"LeadingDot", ".mx.example", false}, HeloNameCase{"DoubleDot", "mx..example", false},
                    HeloNameCase{"LeadingHyphen", "-mx.example", false}, HeloNameCase{"TrailingHyphen", "mx-.example", false},
                    HeloNameCase{"Underscore", "mx_1.example", false}, HeloNameCase{"Blank", "mx example", false},
                    HeloNameCase{"NonAscii", "m\xc3\xa9l.example", false},
                    HeloNameCase{"LineBreakInjection", "mx.example\r\nRSET", false},
                    HeloNameCase{"IPv4Literal", "[192.0.2.1]", true},
                    HeloNameCase{"IPv6Literal", "[IPv6:2001:db8::1]", true},
                    HeloNameCase{"IPv6TagAnyCase", "[ipv6:::1]", true},
                    HeloNameCase{"IPv6WithoutTag", "[2001:db8::1]", false},
                    HeloNameCase{"IPv4UnderIPv6Tag", "[IPv6:192.0.2.1]", false},
                    HeloNameCase{"BadIPv4", "[192.0.2.256]", false}, HeloNameCase{"UnclosedLiteral", "[192.0.2.1", false},
                    HeloNameCase{"AddressWithoutBrackets", "192.0.2.1", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct MessageBytesCase {
    const char* name;
    const char* text;
    std::optional<std::uint64_t> value;  // nothing: refused

    friend void PrintTo(const MessageBytesCase& c, std::ostream* os) { *os << c.name; }
};

class ParseMessageBytesTest : public testing::TestWithParam<MessageBytesCase> {};

TEST_P(ParseMessageBytesTest, ConvertsOrRefuses) {
    const auto parsed = config::ParseMessageBytes(GetParam().text);
    EXPECT_EQ(parsed.has_value(), GetParam().value.has_value());
    if (parsed && GetParam().value) {
        EXPECT_EQ(*parsed, *GetParam().value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseMessageBytesTest,
    testing::Values(MessageBytesCase{"Smallest", "1", 1}, MessageBytesCase{"LeadingZeros", "0064", 64},
                    MessageBytesCase{"Largest", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                    MessageBytesCase{"OneAboveLargest", "18446744073709551616", std::nullopt},
                    MessageBytesCase{"Zero", "0", std::nullopt}, MessageBytesCase{"PlusSign", "+5", std::nullopt},
                    MessageBytesCase{"Negative", "-5", std::nullopt}, MessageBytesCase{"Blank", " 5", std::nullopt},
                    MessageBytesCase{"TrailingBlank", "5 ", std::nullopt}, MessageBytesCase{"Unit", "1MB", std::nullopt},
                    MessageBytesCase{"Fraction", "1.5", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct WorkerCountCase {
    const char* name;
    const char* text;
    std::int64_t value;

    friend void PrintTo(const WorkerCountCase& c, std::ostream* os) { *os << c.name; }
};

class ParseWorkerCountTest : public testing::TestWithParam<WorkerCountCase> {};

TEST_P(ParseWorkerCountTest, ConvertsOrFallsBack) {
    EXPECT_EQ(config::ParseWorkerCount(GetParam().text), GetParam().value);
}

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseWorkerCountTest,
    testing::Values(WorkerCountCase{"Plain", "7", 7}, WorkerCountCase{"PlusSign", "+7", 7},
                    WorkerCountCase{"LeadingZeros", "0007", 7}, WorkerCountCase{"Negative", "-3", -3},
                    WorkerCountCase{"Zero", "0", 0}, WorkerCountCase{"LeadingBlank", " 7", 0},
                    WorkerCountCase{"TrailingBlank", "7 ", 0}, WorkerCountCase{"DecimalPoint", "7.0", 0},
                    WorkerCountCase{"Underscore", "1_000", 0}, WorkerCountCase{"HexPrefix", "0x10", 0},
                    WorkerCountCase{"Letters", "five", 0}, WorkerCountCase{"SignAlone", "-", 0},
                    WorkerCountCase{"DoubleSign", "+-7", 0}, WorkerCountCase{"Empty", "", 0},
                    WorkerCountCase{"Largest", "9223372036854775807", kMax},
                    WorkerCountCase{"OneAboveLargest", "9223372036854775808", kMax},
                    WorkerCountCase{"Smallest", "-9223372036854775808", kMin},
                    WorkerCountCase{"OneBelowSmallest", "-9223372036854775809", kMin},
                    WorkerCountCase{"LargestUnsignedThenLetter", "18446744073709551615x", 0},
                    WorkerCountCase{"PastUnsignedThenLetter", "18446744073709551616x", kMax},
                    WorkerCountCase{"TwentyNinesThenLetter", "99999999999999999999a", kMax},
                    WorkerCountCase{"NegativeTwentyNinesThenLetter", "-99999999999999999999a", kMin},
                    WorkerCountCase{"LetterThenTwentyNines", "a99999999999999999999", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
