/*
 * Formats a date line from `local` as given; the offset only supplies the zone text and shifts no
 * field.
 */
#include "mail/date_time.hpp"

#include <array>
#include <cstdio>

namespace mail {

std::string DateTimeText(const std::tm& local, long utcOffsetSeconds) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char sign = utcOffsetSeconds < 0 ? '-' : '+';
    // The sign is split off first so that quotient and remainder stay non-negative: -12600 gives
    // '-' and 210, written "-0330".
    const long minutes = (utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds) / 60;
    char text[64];
    // The casts make a negative index unsigned before the remainder, which keeps every lookup
    // inside its table.
    const int size = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                                   kDays[static_cast<std::size_t>(local.tm_wday) % 7],
                                   local.tm_mday, kMonths[static_cast<std::size_t>(local.tm_mon) % 12],
                                   local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign,
                                   minutes / 60, minutes % 60);
    return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace mail
