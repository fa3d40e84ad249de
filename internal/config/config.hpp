#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace config {

struct RabbitMQConfig {
    std::string URL;
    std::string QueueName;
};

struct SMTPConfig {
    std::string Host;
    std::string Port;
    std::string Username;
    std::string Password;
    std::string From;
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

// Reads the nine settings from the environment, once. Every environment is accepted:
// the error result exists for the caller's uniform handling and is never set.
base::Result<Config> Load();

// The MAX_WORKERS conversion: an optional sign and decimal digits, clamped to the
// signed 64-bit range; any other text is 0.
std::int64_t ParseWorkerCount(std::string_view text);

}  // namespace config
