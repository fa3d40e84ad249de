#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace amqp::uri_detail {

// Replaces every %XX escape by its byte. In a query a '+' also stands for a blank, as
// browsers and form encoders write it. Empty when a '%' is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank);

}  // namespace amqp::uri_detail
