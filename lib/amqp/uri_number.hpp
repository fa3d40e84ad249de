#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace amqp::uri_detail {

// Reads a whole decimal integer from `min` to `max`. A sign is accepted only when `min` is
// negative. Errors read `parsing "TEXT": invalid syntax` or `...: value out of range`.
base::Result<std::int64_t> ParseDecimal(std::string_view text, std::int64_t min, std::int64_t max);

}  // namespace amqp::uri_detail
