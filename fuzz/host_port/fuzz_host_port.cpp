// Feeds arbitrary text to ParseHostPort under both port rules. Besides not crashing, it
// checks that what is accepted is what the settings promise: a host that needs brackets
// got them, a port in range, and that the host and port joined again read back the same.
// The lexical split under it must lose nothing: its parts put back together are the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/host_port.hpp"
#include "base/host_port_split.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void check(std::string_view text, base::PortRule rule) {
    const auto parsed = base::ParseHostPort(text, rule);
    if (!parsed) {
        require(!parsed.error().Message().empty());
        return;
    }
    require(parsed->Host.find_first_of("[]") == std::string::npos);
    require(parsed->Host.find(':') == std::string::npos || text.starts_with('['));
    if (parsed->Port == 0) {
        require(rule == base::PortRule::Optional);
        return;
    }
    const auto again = base::ParseHostPort(base::JoinHostPort(parsed->Host, std::to_string(parsed->Port)));
    require(again.has_value() && *again == *parsed);
}

void checkSplit(std::string_view text) {
    const auto parts = base::SplitHostPort(text);
    if (!parts) return;
    std::string again(parts->Written);
    if (parts->Port) again.append(":").append(*parts->Port);
    require(again == text);
    require(parts->Bracketed ? parts->Written == "[" + std::string(parts->Host) + "]" : parts->Written == parts->Host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check(input, base::PortRule::Required);
    check(input, base::PortRule::Optional);
    checkSplit(input);
    return 0;
}
