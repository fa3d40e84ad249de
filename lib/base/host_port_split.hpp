#pragma once

#include <expected>
#include <optional>
#include <string_view>

namespace base {

// "host", "host:port", "[host]" or "[host]:port" cut into its parts as written. Neither
// part is judged: each reader of an address keeps its own rules for the host and the port
// and its own words for what is wrong.
struct HostPortParts {
    std::string_view Host;     // inside the brackets when Bracketed
    std::string_view Written;  // the host as written, brackets and all
    bool Bracketed = false;    // the text began with '['; Host is what stands before the first ']'
    std::optional<std::string_view> Port;  // what follows the colon, perhaps nothing; none without one

    friend bool operator==(const HostPortParts&, const HostPortParts&) = default;
};

// Why a text cannot be cut.
enum class HostPortFault {
    UnclosedBracket,   // it began with '[' and has no ']'
    TextAfterBracket,  // after the first ']' comes neither ':' nor the end
};

// A bracketed host ends at the first ']'; otherwise the port follows the last ':' and the
// host is all before it, colons and brackets included.
std::expected<HostPortParts, HostPortFault> SplitHostPort(std::string_view text);

}  // namespace base
