#include "config/config.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/platform.hpp"
#include "base/quote.hpp"
#include "mail/address.hpp"
#include "mail/ip_literal.hpp"

namespace config {
namespace {

// The default account of a freshly installed broker on this machine.
constexpr const char* kDefaultBrokerURL = "amqp://guest:guest@localhost:5672/";
constexpr const char* kDefaultSMTPHost = "smtp.gmail.com";

// An empty value counts as unset.
std::string getEnv(const char* key, const char* defaultValue) {
    const char* value = std::getenv(key);
    if (value == nullptr || *value == '\0') return defaultValue;
    return value;
}

bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isDomain(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (!isLetterOrDigit(label.front()) || !isLetterOrDigit(label.back())) return false;
        for (char c : label) {
            if (!isLetterOrDigit(c) && c != '-') return false;
        }
        if (dot == std::string_view::npos) {
            // An all-digit last label is an address written without its brackets.
            return label.find_first_not_of("0123456789") != std::string_view::npos;
        }
        start = dot + 1;
    }
}

// A whole number of UNIT from 1 to `most`, for SETTING; digits only.
base::Result<std::uint64_t> parseCount(const char* setting, const char* unit, std::string_view text,
                                       std::uint64_t most) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, fault] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.front() < '0' || text.front() > '9' || fault != std::errc() || stop != end ||
        value == 0 || value > most) {
        return base::Fail(std::string(setting) + " must be a whole number of " + unit + " from 1 to " +
                          std::to_string(most) + ", got " + base::Quote(text));
    }
    return value;
}

// SMTP_RELAYS in place of the one server's settings, which may then not be set at all: a
// service that reads both would leave the operator to guess which one it sends to.
base::Status loadRelays(const std::string& text, SMTPConfig& smtp) {
    std::string beside;
    for (const char* name : {"SMTP_HOST", "SMTP_PORT", "SMTP_USER", "SMTP_PASS", "SMTP_TLS"}) {
        if (getEnv(name, "").empty()) continue;
        beside.append(beside.empty() ? "" : ", ").append(name);
    }
    if (!beside.empty()) {
        return base::Fail("SMTP_RELAYS replaces SMTP_HOST, SMTP_PORT, SMTP_USER, SMTP_PASS and SMTP_TLS, "
                          "but these are set beside it: " + beside);
    }
    auto relays = ParseRelays(text);
    if (!relays) return base::Fail(relays.error());
    smtp.Relays = std::move(*relays);
    smtp.RelaysGiven = true;
    const Relay& first = smtp.Relays.front();
    smtp.Host = first.Host;
    smtp.Port = first.Port;
    smtp.Username = first.Username;
    smtp.Password = first.Password;
    smtp.TLS = first.TLS;
    return {};
}

}  // namespace

bool IsDomainName(std::string_view name) { return isDomain(name); }

bool IsHeloName(std::string_view name) {
    if (!name.starts_with('[')) return isDomain(name);
    if (!name.ends_with(']')) return false;
    std::string_view inside = name.substr(1, name.size() - 2);
    constexpr std::string_view kTag = "IPv6:";
    // The tag's letters are case-insensitive, as all of RFC 5321's literal strings.
    const auto tagged = [&] {
        if (inside.size() < kTag.size()) return false;
        for (std::size_t i = 0; i < kTag.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(inside[i])) != std::tolower(static_cast<unsigned char>(kTag[i]))) {
                return false;
            }
        }
        return true;
    };
    if (tagged()) {
        inside.remove_prefix(kTag.size());
        return inside.find(':') != std::string_view::npos && mail::IsIPAddress(inside);
    }
    return inside.find(':') == std::string_view::npos && mail::IsIPAddress(inside);
}

std::int64_t ParseWorkerCount(std::string_view text) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    // Digits accumulate in an unsigned 64-bit value; once it passes 2^64 - 1 the text
    // is out of range whatever follows, so a malformed tail no longer matters.
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return negative ? kMin : kMax;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(kMax) + 1) return kMin;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(kMax)) return kMax;
    return static_cast<std::int64_t>(magnitude);
}

base::Result<std::uint64_t> ParseMessageBytes(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, fault] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.front() < '0' || text.front() > '9' || fault != std::errc() || stop != end ||
        value == 0) {
        return base::Fail("MAX_MESSAGE_BYTES must be a whole number of bytes from 1 to " +
                          std::to_string(std::numeric_limits<std::uint64_t>::max()) + ", got " + base::Quote(text));
    }
    return value;
}

base::Result<ListenAddress> ParseListenAddress(std::string_view text) {
    const auto parsed = base::ParseHostPort(text);
    if (!parsed || parsed->Host.empty()) {
        return base::Fail("METRICS_ADDR must be host:port or [IPv6 address]:port with a port from 1 to 65535, got " +
                          base::Quote(text));
    }
    // The host as written: the listener takes an IPv6 address in its brackets.
    return ListenAddress{text.starts_with('[') ? "[" + parsed->Host + "]" : parsed->Host, parsed->Port};
}

base::Result<LogFormat> LoadLogFormat() {
    const std::string format = getEnv("LOG_FORMAT", "text");
    if (format == "text") return LogFormat::Text;
    if (format == "json") return LogFormat::Json;
    return base::Fail("LOG_FORMAT must be \"text\" or \"json\", got " + base::Quote(format));
}

base::Result<bool> ParseReconnect(std::string_view text) {
    if (text.empty() || text == "false") return false;
    if (text == "true") return true;
    return base::Fail("RABBITMQ_RECONNECT must be \"true\" or \"false\", got " + base::Quote(text));
}

base::Result<std::size_t> ParseIoThreads(std::string_view text) {
    if (text.empty()) return 1;  // unset: one loop, as the service always ran
    if (text == "auto") return DefaultIoThreads();
    const auto count = parseCount("IO_THREADS", "threads", text, kMaxIoThreads);
    if (!count) {
        return base::Fail("IO_THREADS must be \"auto\" or a whole number of threads from 1 to " +
                          std::to_string(kMaxIoThreads) + ", got " + base::Quote(text));
    }
    return static_cast<std::size_t>(*count);
}

std::size_t DefaultIoThreads() {
    const std::size_t cpus = base::platform::UsableCpuCount();
    return cpus < kMaxIoThreads ? cpus : static_cast<std::size_t>(kMaxIoThreads);
}

base::Result<DKIMConfig> ParseDKIM(std::string_view domain, std::string_view selector, std::string_view keyFile) {
    if (domain.empty() && selector.empty() && keyFile.empty()) return DKIMConfig{};
    std::vector<std::string_view> unset;
    if (domain.empty()) unset.push_back("DKIM_DOMAIN");
    if (selector.empty()) unset.push_back("DKIM_SELECTOR");
    if (keyFile.empty()) unset.push_back("DKIM_KEY_FILE");
    if (!unset.empty()) {
        std::string names(unset[0]);
        if (unset.size() == 2) names.append(" and ").append(unset[1]);
        return base::Fail("DKIM_DOMAIN, DKIM_SELECTOR and DKIM_KEY_FILE must be set together or not at all; " + names +
                          (unset.size() == 1 ? " is" : " are") + " unset");
    }
    if (!isDomain(domain)) return base::Fail("DKIM_DOMAIN must be a domain name, got " + base::Quote(domain));
    // A selector is a name below _domainkey: labels as in a domain, an all-digit one included
    // ("20270104" is a common choice).
    bool selectorValid = true;
    for (std::size_t start = 0; selectorValid;) {
        const std::size_t dot = selector.find('.', start);
        const std::string_view label = selector.substr(start, dot == std::string_view::npos ? selector.npos : dot - start);
        selectorValid = !label.empty() && label.size() <= 63 && isLetterOrDigit(label.front()) &&
                        isLetterOrDigit(label.back()) &&
                        std::all_of(label.begin(), label.end(), [](char c) { return isLetterOrDigit(c) || c == '-'; });
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (!selectorValid) {
        return base::Fail("DKIM_SELECTOR must be labels of letters, digits and inner hyphens, separated by dots, got " +
                          base::Quote(selector));
    }
    return DKIMConfig{std::string(domain), std::string(selector), std::string(keyFile)};
}

bool IsAlignedDomain(std::string_view signingDomain, std::string_view senderDomain) {
    const auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    if (same(signingDomain, senderDomain)) return true;
    return senderDomain.size() > signingDomain.size() + 1 &&
           senderDomain[senderDomain.size() - signingDomain.size() - 1] == '.' &&
           same(senderDomain.substr(senderDomain.size() - signingDomain.size()), signingDomain);
}

std::vector<std::string> SplitAddresses(std::string_view text) {
    std::vector<std::string> addresses;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t space = rest.find(' ');
        if (space != 0) addresses.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    // One address keeps its text whole, spaces and all, so it is read (or refused) as it
    // always was.
    if (addresses.size() < 2) return {std::string(text)};
    return addresses;
}

base::Result<Config> Load() {
    Config cfg;
    const auto logFormat = LoadLogFormat();
    if (!logFormat) return base::Fail(logFormat.error());
    cfg.App.Log = *logFormat;
    if (const std::string metrics = getEnv("METRICS_ADDR", ""); !metrics.empty()) {
        const auto address = ParseListenAddress(metrics);
        if (!address) return base::Fail(address.error());
        cfg.App.Metrics = *address;
    }
    if (const std::string limit = getEnv("MAX_MESSAGE_BYTES", ""); !limit.empty()) {
        const auto maxMessageBytes = ParseMessageBytes(limit);
        if (!maxMessageBytes) return base::Fail(maxMessageBytes.error());
        cfg.RabbitMQ.MaxMessageBytes = *maxMessageBytes;
    }
    cfg.App.MaxWorkersText = getEnv("MAX_WORKERS", "5");
    cfg.App.MaxWorkers = ParseWorkerCount(cfg.App.MaxWorkersText);
    cfg.RabbitMQ.URL = getEnv("RABBITMQ_URL", kDefaultBrokerURL);
    cfg.RabbitMQ.Addresses = SplitAddresses(cfg.RabbitMQ.URL);
    const auto reconnect = ParseReconnect(getEnv("RABBITMQ_RECONNECT", ""));
    if (!reconnect) return base::Fail(reconnect.error());
    cfg.RabbitMQ.Reconnect = *reconnect;
    cfg.RabbitMQ.QueueName = getEnv("QUEUE_NAME", "email_queue");
    if (const std::string relays = getEnv("SMTP_RELAYS", ""); !relays.empty()) {
        if (auto status = loadRelays(relays, cfg.SMTP); !status) return base::Fail(status.error());
    } else {
        cfg.SMTP.Host = getEnv("SMTP_HOST", kDefaultSMTPHost);
        cfg.SMTP.Port = getEnv("SMTP_PORT", "587");
        cfg.SMTP.Username = getEnv("SMTP_USER", "");
        cfg.SMTP.Password = getEnv("SMTP_PASS", "");
        const std::string tls = getEnv("SMTP_TLS", "starttls");
        if (tls == "implicit") {
            cfg.SMTP.TLS = TLSMode::Implicit;
        } else if (tls != "starttls") {
            return base::Fail("SMTP_TLS must be \"starttls\" or \"implicit\", got " + base::Quote(tls));
        }
        cfg.SMTP.Relays = RelaysOf(cfg.SMTP);
    }
    if (const std::string order = getEnv("SMTP_RELAY_ORDER", ""); !order.empty()) {
        const auto parsed = ParseRelayOrder(order);
        if (!parsed) return base::Fail(parsed.error());
        cfg.SMTP.Order = *parsed;
    }
    if (const std::string rate = getEnv("SMTP_RATE_LIMIT", ""); !rate.empty()) {
        const auto parsed = ParseRateLimit(rate);
        if (!parsed) return base::Fail(parsed.error());
        cfg.SMTP.RateLimit = *parsed;
    }
    cfg.SMTP.From = getEnv("SMTP_FROM", "");
    cfg.SMTP.HeloName = getEnv("SMTP_HELO_NAME", "localhost");
    if (!IsHeloName(cfg.SMTP.HeloName)) {
        return base::Fail("SMTP_HELO_NAME must be a domain name or an address literal ([192.0.2.1], "
                          "[IPv6:2001:db8::1]), got " + base::Quote(cfg.SMTP.HeloName));
    }
    const std::string keepAlive = getEnv("SMTP_KEEPALIVE", "false");
    if (keepAlive != "true" && keepAlive != "false") {
        return base::Fail("SMTP_KEEPALIVE must be \"true\" or \"false\", got " + base::Quote(keepAlive));
    }
    cfg.SMTP.KeepAlive = keepAlive == "true";
    if (const std::string idle = getEnv("SMTP_IDLE_SECONDS", ""); !idle.empty()) {
        const auto seconds = parseCount("SMTP_IDLE_SECONDS", "seconds", idle, 86400);
        if (!seconds) return base::Fail(seconds.error());
        cfg.SMTP.IdleSeconds = *seconds;
    }
    if (const std::string most = getEnv("SMTP_MAX_MESSAGES", ""); !most.empty()) {
        const auto messages = parseCount("SMTP_MAX_MESSAGES", "messages", most, 1000000);
        if (!messages) return base::Fail(messages.error());
        cfg.SMTP.MaxMessages = *messages;
    }
    const auto threads = ParseIoThreads(getEnv("IO_THREADS", ""));
    if (!threads) return base::Fail(threads.error());
    cfg.App.IoThreads = *threads;
    const std::string textPart = getEnv("EMAIL_TEXT_PART", "false");
    if (textPart != "true" && textPart != "false") {
        return base::Fail("EMAIL_TEXT_PART must be \"true\" or \"false\", got " + base::Quote(textPart));
    }
    cfg.Email.TextPart = textPart == "true";
    auto dkim = ParseDKIM(getEnv("DKIM_DOMAIN", ""), getEnv("DKIM_SELECTOR", ""), getEnv("DKIM_KEY_FILE", ""));
    if (!dkim) return base::Fail(dkim.error());
    cfg.Email.DKIM = std::move(*dkim);
    cfg.App.LogLevel = getEnv("LOG_LEVEL", "info");
    // Checked even while RETRY_LIMIT is unset, so that a typo shows before retries are turned on.
    auto delays = ParseRetryDelays(getEnv("RETRY_DELAYS", std::string(kDefaultRetryDelays).c_str()));
    if (!delays) return base::Fail(delays.error());
    cfg.Retry.Delays = std::move(*delays);
    if (const std::string limit = getEnv("RETRY_LIMIT", ""); !limit.empty()) {
        auto parsed = ParseRetryLimit(limit);
        if (!parsed) return base::Fail(parsed.error());
        cfg.Retry.Limit = *parsed;
    }
    return cfg;
}

std::vector<std::string> StartNotes(const Config& cfg) {
    std::vector<std::string> notes;
    if (!getEnv("SMTP_RELAYS", "").empty()) {
        for (const Relay& relay : cfg.SMTP.Relays) {
            if (relay.Port == "465" && relay.TLS == TLSMode::StartTLS) {
                notes.push_back("SMTP_RELAYS: " + relay.Name +
                                " is smtp:// on port 465, which usually needs smtps:// (TLS from the first byte)");
            }
        }
    } else {
        // The port is taken as any text, as it always was; a send refuses one that is no
        // port number rather than let the resolver take a service name or wrap the number.
        if (!base::ParsePort(cfg.SMTP.Port)) {
            notes.push_back("SMTP_PORT: " + base::BadPortText(cfg.SMTP.Port) + "; every send will fail");
        }
        // Port 465 speaks TLS from the first byte: with STARTTLS the client would wait
        // minutes for a greeting that never comes in plain text.
        if (cfg.SMTP.Port == "465" && cfg.SMTP.TLS == TLSMode::StartTLS) {
            notes.emplace_back("SMTP_PORT is 465, which usually needs SMTP_TLS=implicit (TLS from the first byte)");
        }
    }
    // Receivers that apply DMARC count a signature only when its domain is the From
    // address's or a parent of it.
    if (cfg.Email.DKIM.Enabled()) {
        const std::string& sender = cfg.SMTP.From.empty() ? cfg.SMTP.Username : cfg.SMTP.From;
        const auto address = mail::ParseAddress(sender);
        const std::string domain = address ? address->Address.substr(address->Address.rfind('@') + 1) : "";
        if (!IsAlignedDomain(cfg.Email.DKIM.Domain, domain)) {
            notes.emplace_back("DKIM_DOMAIN " + base::Quote(cfg.Email.DKIM.Domain) + " is neither the sender's domain " +
                               base::Quote(domain) + " nor a parent of it: receivers that apply DMARC will not count "
                               "the signature");
        }
    }
    if (cfg.Retry.Limit == 0 && std::getenv("RETRY_DELAYS") != nullptr && *std::getenv("RETRY_DELAYS") != '\0') {
        notes.emplace_back("RETRY_DELAYS is set but RETRY_LIMIT is not: failed requests go back to the queue at once");
    }
    return notes;
}

}  // namespace config
