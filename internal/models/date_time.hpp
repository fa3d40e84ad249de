#pragma once

#include <chrono>
#include <string_view>

#include "base/error.hpp"

namespace models {

// An instant together with the UTC offset its text gave. The instant is whole seconds plus
// a fraction: a single count of nanoseconds would overflow before the year 1678 and after
// 2262, and the text allows any year from 0000 to 9999.
struct DateTime {
    std::chrono::sys_seconds Instant;
    std::chrono::nanoseconds Fraction{0};  // 0 to 999999999, added to Instant
    std::chrono::minutes Offset{0};

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Reads the RFC 3339 date-time form YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm), strictly:
// T and Z in upper case, a real calendar date (month lengths, leap years), hour 00-23, minute
// and second 00-59, offset hour 00-23 and minute 00-59, at least one digit after the point.
// Fractions finer than a nanosecond are cut off. The error names the part that failed.
base::Result<DateTime> ParseDateTime(std::string_view text);

}  // namespace models
