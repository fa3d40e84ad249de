#include "amqp/consumer_tag.hpp"

#include <atomic>

#include "amqp/byte_writer.hpp"
#include "base/platform.hpp"

namespace amqp {
std::string ConsumerTag(std::string_view name, std::uint64_t sequence) {
    const std::string suffix = "-" + std::to_string(sequence);
    if (name.empty() || 5 + name.size() + suffix.size() > kShortStringMax) name = kFallbackCommandName;
    std::string tag = "ctag-";
    tag.append(name).append(suffix);
    return tag;
}

std::string NextConsumerTag() {
    static std::atomic<std::uint64_t> sequence{0};
    static const std::string name = base::platform::ProgramName();
    return ConsumerTag(name, sequence.fetch_add(1) + 1);
}

}  // namespace amqp
