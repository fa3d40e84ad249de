#include "models/date_time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono;

struct ValidCase {
    const char* name;
    std::string text;
    sys_seconds instant;
    nanoseconds fraction;
    minutes offset;

    friend void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }
};

class ParseDateTimeValidTest : public testing::TestWithParam<ValidCase> {};

TEST_P(ParseDateTimeValidTest, ReadsInstantAndOffset) {
    const auto& c = GetParam();
    const auto parsed = models::ParseDateTime(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->Instant, c.instant);
    EXPECT_EQ(parsed->Fraction, c.fraction);
    EXPECT_EQ(parsed->Offset, c.offset);
}

constexpr sys_days day(int y, unsigned m, unsigned d) { return sys_days(year(y) / month(m) / std::chrono::day(d)); }

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseDateTimeValidTest,
    testing::Values(
        ValidCase{"Utc", "2024-03-01T12:34:56Z", day(2024, 3, 1) + 12h + 34min + 56s, 0ns, 0min},
        ValidCase{"HalfSecond", "2024-03-01T00:00:00.5Z", day(2024, 3, 1), 500ms, 0min},
        ValidCase{"Nanoseconds", "2024-03-01T00:00:00.123456789Z", day(2024, 3, 1), 123456789ns, 0min},
        ValidCase{"FinerThanNanosecondsCut", "2024-03-01T00:00:00.1234567899999Z", day(2024, 3, 1), 123456789ns, 0min},
        ValidCase{"PositiveOffset", "2024-03-01T12:00:00+02:30", day(2024, 3, 1) + 9h + 30min, 0ns, 150min},
        ValidCase{"NegativeOffsetCrossesMidnight", "2024-03-01T22:00:00-05:00", day(2024, 3, 2) + 3h, 0ns, -300min},
        ValidCase{"LargestOffset", "2024-03-01T00:00:00+23:59", day(2024, 2, 29) + 1min, 0ns, 1439min},
        ValidCase{"LeapDay", "2024-02-29T00:00:00Z", day(2024, 2, 29), 0ns, 0min},
        ValidCase{"LeapDayOfA400Year", "2000-02-29T23:59:59Z", day(2000, 2, 29) + 23h + 59min + 59s, 0ns, 0min},
        ValidCase{"LastDayOfApril", "2024-04-30T00:00:00Z", day(2024, 4, 30), 0ns, 0min},
        // Far from 1970, beyond what one count of nanoseconds can hold.
        ValidCase{"YearZero", "0000-01-01T00:00:00.000000001Z", day(0, 1, 1), 1ns, 0min},
        ValidCase{"FirstYearWithOffset", "0001-01-01T00:00:00+01:00", day(0, 12, 31) + 23h, 0ns, 60min},
        ValidCase{"LastInstant", "9999-12-31T23:59:59.999999999Z", day(9999, 12, 31) + 23h + 59min + 59s, 999999999ns, 0min}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
    const char* name;
    std::string text;
    std::string reason;

    friend void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }
};

class ParseDateTimeInvalidTest : public testing::TestWithParam<InvalidCase> {};

TEST_P(ParseDateTimeInvalidTest, NamesWhatFailed) {
    const auto parsed = models::ParseDateTime(GetParam().text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().Message().find(GetParam().reason), std::string::npos) << parsed.error().Message();
}

constexpr const char* kForm = "not an RFC 3339 date-time";

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseDateTimeInvalidTest,
    testing::Values(
        InvalidCase{"Empty", "", kForm},
        InvalidCase{"DateAlone", "2024-03-01", kForm},
        InvalidCase{"NoZone", "2024-03-01T12:00:00", kForm},
        InvalidCase{"SpaceForT", "2024-03-01 12:00:00Z", kForm},
        InvalidCase{"LowerT", "2024-03-01t12:00:00Z", kForm},
        InvalidCase{"LowerZ", "2024-03-01T12:00:00z", kForm},
        InvalidCase{"NumberOfSeconds", "1709294400", kForm},
        InvalidCase{"OneDigitHour", "2024-03-01T1:00:00Z", kForm},
        InvalidCase{"NoSeconds", "2024-03-01T12:00Z", kForm},
        InvalidCase{"CommaBeforeFraction", "2024-03-01T12:00:00,5Z", kForm},
        InvalidCase{"PointWithoutDigits", "2024-03-01T12:00:00.Z", kForm},
        InvalidCase{"OffsetWithoutColon", "2024-03-01T12:00:00+0200", kForm},
        InvalidCase{"OffsetHourOnly", "2024-03-01T12:00:00+02", kForm},
        InvalidCase{"TextAfterZone", "2024-03-01T12:00:00Zx", kForm},
        InvalidCase{"FiveDigitYear", "20240-03-01T12:00:00Z", kForm},
        InvalidCase{"SignedDigitsInField", "2024-+3-01T12:00:00Z", kForm},
        InvalidCase{"MonthZero", "2024-00-01T12:00:00Z", "month out of range"},
        InvalidCase{"Month13", "2024-13-01T12:00:00Z", "month out of range"},
        InvalidCase{"DayZero", "2024-03-00T12:00:00Z", "day out of range"},
        InvalidCase{"April31", "2024-04-31T12:00:00Z", "day out of range"},
        InvalidCase{"Feb29InCommonYear", "2023-02-29T12:00:00Z", "day out of range"},
        InvalidCase{"Feb29InCenturyYear", "1900-02-29T12:00:00Z", "day out of range"},
        InvalidCase{"Hour24", "2024-03-01T24:00:00Z", "hour out of range"},
        InvalidCase{"Minute60", "2024-03-01T12:60:00Z", "minute out of range"},
        InvalidCase{"Second60", "2024-03-01T12:00:60Z", "second out of range"},
        InvalidCase{"OffsetHour24", "2024-03-01T12:00:00+24:00", "offset hour out of range"},
        InvalidCase{"OffsetMinute60", "2024-03-01T12:00:00-01:60", "offset minute out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
