#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/host_port.hpp"

namespace config {

// Far above any real request, far below what a prefetch's worth of deliveries may take in memory.
inline constexpr std::uint64_t kDefaultMaxMessageBytes = 1024 * 1024;

struct RabbitMQConfig {
    std::string URL;
    // The broker addresses RABBITMQ_URL names, tried in this order: its text split at
    // spaces (a space is never valid inside an address), or the whole text unchanged when
    // it names fewer than two.
    std::vector<std::string> Addresses;
    // RABBITMQ_RECONNECT: on a lost connection, and at start while no broker answers, try
    // the addresses again with backoff instead of going idle (or failing at start).
    bool Reconnect = false;
    std::string QueueName;
    std::uint64_t MaxMessageBytes = kDefaultMaxMessageBytes;  // a larger delivery body is rejected unread
};

// How the SMTP connection is secured: STARTTLS when the server offers it (SMTP_TLS
// "starttls", the default), or TLS from the first byte ("implicit", as port 465 speaks).
enum class TLSMode { StartTLS, Implicit };

// Connection reuse (SMTP_KEEPALIVE): off by default, one connection per message.
inline constexpr std::uint64_t kDefaultIdleSeconds = 30;
inline constexpr std::uint64_t kDefaultMaxMessages = 100;

// One SMTP server to submit to (SMTP_RELAYS, or SMTP_HOST and its neighbours when that is
// unset): where it is, how the connection is secured and the account on it.
struct Relay {
    std::string Host;  // an IPv6 literal in brackets, as SMTP_HOST takes it
    std::string Port;
    std::string Username;
    std::string Password;
    TLSMode TLS = TLSMode::StartTLS;
    std::string Name;  // "host:port", an IPv6 literal in brackets: the relay in lines and labels
    // Host and Port read once, where every send connects; or, for an SMTP_HOST and
    // SMTP_PORT that make no address, the error every send fails with at the connect stage.
    base::Result<base::HostPort> Server = base::Fail("no server address");
};

// Which relay a send goes to (SMTP_RELAY_ORDER): the first that is up, or each in turn.
enum class RelayOrder { Failover, RoundRobin };

// SMTP_RATE_LIMIT's range, in messages per second.
inline constexpr double kMinRateLimit = 0.001;
inline constexpr double kMaxRateLimit = 10000;

struct SMTPConfig {
    // Host to Password and TLS: SMTP_HOST and its neighbours, or with SMTP_RELAYS the first
    // relay's, so that a reader of one server sees the one tried first.
    std::string Host;
    std::string Port;
    std::string Username;
    std::string Password;
    std::string From;
    TLSMode TLS = TLSMode::StartTLS;
    std::string HeloName = "localhost";  // the name in EHLO and HELO: a domain or an address literal
    bool KeepAlive = false;              // each worker keeps its connection between messages
    std::uint64_t IdleSeconds = kDefaultIdleSeconds;  // a kept connection unused this long is closed
    std::uint64_t MaxMessages = kDefaultMaxMessages;  // messages per kept connection
    // Every relay in the order given; one, made from SMTP_HOST and its neighbours, while
    // SMTP_RELAYS is unset.
    std::vector<Relay> Relays{};
    bool RelaysGiven = false;  // SMTP_RELAYS was set: Relays are its own
    RelayOrder Order = RelayOrder::Failover;
    double RateLimit = 0;  // SMTP_RATE_LIMIT: messages per second per relay; 0 while unset
};

// Where the metrics and health endpoint listens (METRICS_ADDR); no port means none is opened.
struct ListenAddress {
    std::string Host;  // as written, an IPv6 address in brackets
    std::uint16_t Port = 0;
};

enum class LogFormat { Text, Json };

// IO_THREADS: the event loops the service runs, each on a thread of its own.
inline constexpr std::uint64_t kMaxIoThreads = 256;

struct AppConfig {
    std::int64_t MaxWorkers = 0;
    std::string MaxWorkersText;  // MAX_WORKERS as given, for the error that refuses it
    std::string LogLevel;  // carried for operators' tooling; the log ignores it
    LogFormat Log = LogFormat::Text;
    ListenAddress Metrics;
    // IO_THREADS; unset, the CPUs the process may run on (at most kMaxIoThreads).
    std::size_t IoThreads = 1;
};

// Bounded retries (RETRY_LIMIT, RETRY_DELAYS): off while Limit is 0, RETRY_LIMIT unset.
struct RetryConfig {
    std::int64_t Limit = 0;  // attempts before a request is parked, 1..1000
    std::vector<std::chrono::milliseconds> Delays;  // waits between attempts; the last repeats
};

// The waits RETRY_DELAYS has when it is unset.
inline constexpr std::string_view kDefaultRetryDelays = "10s,1m,5m,30m,2h";

// DKIM signing (DKIM_DOMAIN, DKIM_SELECTOR, DKIM_KEY_FILE): all three set, or none and
// no signing. The key file is only named here; it is read at start (dkim::LoadSigner).
struct DKIMConfig {
    std::string Domain;    // d=: a domain name
    std::string Selector;  // s=: one or more labels
    std::string KeyFile;   // a PEM private key, RSA of 2048 bits or more or Ed25519

    bool Enabled() const { return !Domain.empty(); }
};

// The message's form.
struct EmailConfig {
    // EMAIL_TEXT_PART: a text/plain rendering of the e-mail beside the HTML
    // (multipart/alternative).
    bool TextPart = false;
    DKIMConfig DKIM;
};

struct Config {
    RabbitMQConfig RabbitMQ;
    SMTPConfig SMTP;
    EmailConfig Email;
    AppConfig App;
    RetryConfig Retry;
};

// Reads the settings from the environment, once. Fails only for an SMTP_TLS other than
// "starttls" or "implicit", a MAX_MESSAGE_BYTES that is not a whole number from 1 up, an
// SMTP_HELO_NAME that is neither a domain nor an address literal, an SMTP_KEEPALIVE other
// than "true" or "false", an SMTP_IDLE_SECONDS or SMTP_MAX_MESSAGES out of range, a
// LOG_FORMAT other than "text" or "json", a malformed METRICS_ADDR, a RETRY_LIMIT outside
// 1..1000, a malformed RETRY_DELAYS, a RABBITMQ_RECONNECT or EMAIL_TEXT_PART other than
// "true" or "false", DKIM settings that ParseDKIM refuses or an IO_THREADS outside 1..256,
// with a text that names the setting; and for a malformed SMTP_RELAYS, SMTP_RELAYS set
// beside any of SMTP_HOST, SMTP_PORT, SMTP_USER, SMTP_PASS and SMTP_TLS, an
// SMTP_RELAY_ORDER other than "failover" or "roundrobin", or an SMTP_RATE_LIMIT out of its
// range. No error text holds a password.
base::Result<Config> Load();

// LOG_FORMAT alone, so that the log takes its format before the first line.
base::Result<LogFormat> LoadLogFormat();

// The METRICS_ADDR conversion: "host:port" or "[IPv6]:port" as base::ParseHostPort reads
// it, with a host of at least one character.
base::Result<ListenAddress> ParseListenAddress(std::string_view text);

// Whether `name` may stand in EHLO and HELO (RFC 5321, 4.1.1.1): a domain (labels of
// letters, digits and inner hyphens, at most 63 bytes each and 255 in all, no trailing
// dot, the last not all digits, which is an address that lacks its brackets) or an
// address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]").
bool IsHeloName(std::string_view name);

// A domain as IsHeloName takes it.
bool IsDomainName(std::string_view name);

// Lines worth an operator's eye at start: settings that are valid but most likely wrong.
std::vector<std::string> StartNotes(const Config& cfg);

// The MAX_MESSAGE_BYTES conversion: decimal digits only, from 1 to 2^64 - 1.
base::Result<std::uint64_t> ParseMessageBytes(std::string_view text);

// A length of time written as a whole number and a unit: "500ms", "10s", "5m", "2h", "7d".
// Nothing else: no blanks, no sign, no fractions, no unit-less number. At most 10 years.
base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// The shortest exact form of a length of time, in the largest unit from ms, s, m and h that
// divides it: 10000 ms is "10s", 90000 ms "90s", 7200000 ms "2h".
std::string FormatDuration(std::chrono::milliseconds duration);

// RETRY_LIMIT: decimal digits, from 1 to 1000.
base::Result<std::int64_t> ParseRetryLimit(std::string_view text);

// RETRY_DELAYS: waits separated by commas, each from 1 ms to 24 h.
base::Result<std::vector<std::chrono::milliseconds>> ParseRetryDelays(std::string_view text);
// The RABBITMQ_RECONNECT conversion: "true" is on; "false" and the empty text are off.
base::Result<bool> ParseReconnect(std::string_view text);

// The IO_THREADS conversion: empty (unset) is one loop, as the service always ran;
// "auto" is DefaultIoThreads(); else decimal digits, from 1 to kMaxIoThreads.
base::Result<std::size_t> ParseIoThreads(std::string_view text);

// IO_THREADS=auto: one loop per CPU of the process's affinity mask, at most kMaxIoThreads.
std::size_t DefaultIoThreads();

// The DKIM settings: all three empty (no signing), or a DKIM_DOMAIN that IsDomainName
// takes, a DKIM_SELECTOR of dot-separated labels (letters, digits and inner hyphens, 63
// bytes at most each) and a DKIM_KEY_FILE; the error names the settings left unset.
base::Result<DKIMConfig> ParseDKIM(std::string_view domain, std::string_view selector, std::string_view keyFile);

// Whether `senderDomain` is `signingDomain` or below it (any letter case): a signature of
// the one is aligned with a From address of the other (DMARC's relaxed alignment).
bool IsAlignedDomain(std::string_view signingDomain, std::string_view senderDomain);

// The addresses of a RABBITMQ_URL (see RabbitMQConfig::Addresses).
std::vector<std::string> SplitAddresses(std::string_view text);

// SMTP_RELAYS: relays separated by blanks (spaces, tabs, line ends), each
// smtp://[user[:password]@]host[:port] (STARTTLS when offered; port 587 unless given) or
// smtps://... (TLS from the first byte; 465), user and password percent-encoded as in
// RABBITMQ_URL, an IPv6 host in brackets, nothing after the port but an optional '/'. No
// relay twice (by host and port). The password is never in the error.
base::Result<std::vector<Relay>> ParseRelays(std::string_view text);

// The relays to send to: `smtp.Relays`, or, for a configuration built without Load (whose
// Relays is empty), the one server of Host, Port, Username, Password and TLS. The one
// server's Name is Host (without the brackets of an IPv6 literal) and Port joined; its
// Server is that address read, or `address "NAME": why`.
std::vector<Relay> RelaysOf(const SMTPConfig& smtp);

// SMTP_RELAY_ORDER: "failover" or "roundrobin".
base::Result<RelayOrder> ParseRelayOrder(std::string_view text);

// SMTP_RATE_LIMIT: decimal digits with an optional fraction ("14", "0.5"), from
// kMinRateLimit to kMaxRateLimit messages per second.
base::Result<double> ParseRateLimit(std::string_view text);

// The MAX_WORKERS conversion: an optional sign and decimal digits, clamped to the
// signed 64-bit range; any other text is 0.
std::int64_t ParseWorkerCount(std::string_view text);

}  // namespace config
