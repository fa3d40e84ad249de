/*
 * Pins the exact RFC 5322 text that mail::DateTimeText makes from a broken-down local time and its
 * zone offset, one table row per case.
 */
#include "mail/date_time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DateCase {
    const char* name;
    std::tm local;
    // Seconds east of UTC, negative to the west: 19800 is 5 h 30 min, written +0530.
    long offset;
    std::string text;
    friend void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }
};

// Years and months are shifted to std::tm's bases; the weekday, 0 for Sunday, is not derived from
// the date, so a row must give the right one.
std::tm at(int year, int month, int day, int weekday, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_wday = weekday;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

class DateTimeTextTest : public testing::TestWithParam<DateCase> {};

TEST_P(DateTimeTextTest, Rfc5322DateTime) {
    EXPECT_EQ(mail::DateTimeText(GetParam().local, GetParam().offset), GetParam().text);
}

// -12600 is 3 h 30 min west, so the sign stands once in front: -0330. Second 60, a leap second,
// must not roll over.
INSTANTIATE_TEST_SUITE_P(
    Dates, DateTimeTextTest,
    testing::Values(DateCase{"Utc", at(2027, 1, 4, 1, 12, 13, 26), 0, "Mon, 04 Jan 2027 12:13:26 +0000"},
                    DateCase{"EastWithMinutes", at(2026, 12, 31, 4, 23, 59, 60), 19800, "Thu, 31 Dec 2026 23:59:60 +0530"},
                    DateCase{"West", at(2027, 7, 5, 1, 0, 0, 0), -25200, "Mon, 05 Jul 2027 00:00:00 -0700"},
                    DateCase{"WestWithMinutes", at(2027, 3, 14, 0, 9, 5, 1), -12600, "Sun, 14 Mar 2027 09:05:01 -0330"},
                    DateCase{"FarEast", at(2027, 6, 6, 0, 1, 2, 3), 50400, "Sun, 06 Jun 2027 01:02:03 +1400"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
