#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace config {

// Far above any real request, far below what a prefetch's worth of deliveries may take in memory.
inline constexpr std::uint64_t kDefaultMaxMessageBytes = 1024 * 1024;

struct RabbitMQConfig {
    std::string URL;
    std::string QueueName;
    std::uint64_t MaxMessageBytes = kDefaultMaxMessageBytes;  // a larger delivery body is rejected unread
};

// How the SMTP connection is secured: STARTTLS when the server offers it (SMTP_TLS
// "starttls", the default), or TLS from the first byte ("implicit", as port 465 speaks).
enum class TLSMode { StartTLS, Implicit };

struct SMTPConfig {
    std::string Host;
    std::string Port;
    std::string Username;
    std::string Password;
    std::string From;
    TLSMode TLS = TLSMode::StartTLS;
};

struct AppConfig {
    std::int64_t MaxWorkers = 0;
    std::string LogLevel;  // carried for operators' tooling; the log ignores it
};

struct Config {
    RabbitMQConfig RabbitMQ;
    SMTPConfig SMTP;
    AppConfig App;
};

// Reads the settings from the environment, once. Fails only for an SMTP_TLS other than
// "starttls" or "implicit", or a MAX_MESSAGE_BYTES that is not a whole number from 1 up,
// with a text that names the setting.
base::Result<Config> Load();

// Lines worth an operator's eye at start: settings that are valid but most likely wrong.
std::vector<std::string> StartNotes(const Config& cfg);

// The MAX_MESSAGE_BYTES conversion: decimal digits only, from 1 to 2^64 - 1.
base::Result<std::uint64_t> ParseMessageBytes(std::string_view text);

// The MAX_WORKERS conversion: an optional sign and decimal digits, clamped to the
// signed 64-bit range; any other text is 0.
std::int64_t ParseWorkerCount(std::string_view text);

}  // namespace config
