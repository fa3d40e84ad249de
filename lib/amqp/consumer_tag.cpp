#include "amqp/consumer_tag.hpp"

#include <atomic>
#include <fstream>

#include "amqp/byte_writer.hpp"

namespace amqp {
namespace {

// The first element of the process's argument list. Read from the kernel's record of it,
// so the library needs nothing from main; empty where that record does not exist.
std::string commandName() {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string first;
    if (cmdline) std::getline(cmdline, first, '\0');
    return first;
}

}  // namespace

std::string ConsumerTag(std::string_view name, std::uint64_t sequence) {
    const std::string suffix = "-" + std::to_string(sequence);
    if (name.empty() || 5 + name.size() + suffix.size() > kShortStringMax) name = kFallbackCommandName;
    std::string tag = "ctag-";
    tag.append(name).append(suffix);
    return tag;
}

std::string NextConsumerTag() {
    static std::atomic<std::uint64_t> sequence{0};
    static const std::string name = commandName();
    return ConsumerTag(name, sequence.fetch_add(1) + 1);
}

}  // namespace amqp
