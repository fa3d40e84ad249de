#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace amqp {

// Stands in for a program name that would make the tag too long, or cannot be read.
inline constexpr std::string_view kFallbackCommandName = "amqp-client";

// "ctag-" + commandName + "-" + sequence, with the fallback name in place of commandName
// when the tag would pass the 255 bytes of a short string.
std::string ConsumerTag(std::string_view commandName, std::uint64_t sequence);

// The tag for the process's next consumer: its program name as invoked, and a sequence
// that starts at 1 and grows by one, atomically, per consumer.
std::string NextConsumerTag();

}  // namespace amqp
