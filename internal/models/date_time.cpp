#include "models/date_time.hpp"

#include <cstddef>
#include <optional>

namespace models {
namespace {

using namespace std::chrono;

// Walks the text once, field by field; every reader fails by returning nullopt.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool AtEnd() const { return pos_ == text_.size(); }

    std::optional<int> Digits(std::size_t count) {
        if (text_.size() - pos_ < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }

    bool Take(char wanted) {
        if (pos_ >= text_.size() || text_[pos_] != wanted) return false;
        ++pos_;
        return true;
    }

    std::optional<char> TakeAny() {
        if (pos_ >= text_.size()) return std::nullopt;
        return text_[pos_++];
    }

    // One or more digits after the point, as nanoseconds.
    std::optional<nanoseconds> Fraction() {
        std::int64_t nanos = 0;
        std::size_t digits = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (digits < 9) nanos = nanos * 10 + (text_[pos_] - '0');
            ++digits;
            ++pos_;
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
        return nanoseconds(nanos);
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    nanoseconds fraction{0};
    int offsetSign = 0, offsetHour = 0, offsetMinute = 0;
};

constexpr const char* kNotDateTime = "not an RFC 3339 date-time (YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm))";

bool readDate(Cursor& in, Fields& f) {
    auto year = in.Digits(4);
    if (!year || !in.Take('-')) return false;
    auto month = in.Digits(2);
    if (!month || !in.Take('-')) return false;
    auto day = in.Digits(2);
    if (!day) return false;
    f.year = *year, f.month = *month, f.day = *day;
    return true;
}

bool readTime(Cursor& in, Fields& f) {
    auto hour = in.Digits(2);
    if (!hour || !in.Take(':')) return false;
    auto minute = in.Digits(2);
    if (!minute || !in.Take(':')) return false;
    auto second = in.Digits(2);
    if (!second) return false;
    f.hour = *hour, f.minute = *minute, f.second = *second;
    if (in.Take('.')) {
        auto fraction = in.Fraction();
        if (!fraction) return false;
        f.fraction = *fraction;
    }
    return true;
}

bool readZone(Cursor& in, Fields& f) {
    const auto sign = in.TakeAny();
    if (sign == 'Z') return true;
    if (sign != '+' && sign != '-') return false;
    f.offsetSign = *sign == '+' ? 1 : -1;
    auto hour = in.Digits(2);
    if (!hour || !in.Take(':')) return false;
    auto minute = in.Digits(2);
    if (!minute) return false;
    f.offsetHour = *hour, f.offsetMinute = *minute;
    return true;
}

// The first field out of its range, or nullptr.
const char* outOfRange(const Fields& f) {
    if (f.month < 1 || f.month > 12) return "month out of range";
    const year_month_day date{year(f.year), month(static_cast<unsigned>(f.month)), day(static_cast<unsigned>(f.day))};
    if (!date.ok()) return "day out of range";
    if (f.hour > 23) return "hour out of range";
    if (f.minute > 59) return "minute out of range";
    if (f.second > 59) return "second out of range";
    if (f.offsetHour > 23) return "offset hour out of range";
    if (f.offsetMinute > 59) return "offset minute out of range";
    return nullptr;
}

DateTime toDateTime(const Fields& f) {
    const year_month_day date{year(f.year), month(static_cast<unsigned>(f.month)), day(static_cast<unsigned>(f.day))};
    const minutes offset = f.offsetSign * (hours(f.offsetHour) + minutes(f.offsetMinute));
    const sys_seconds local = sys_days(date) + hours(f.hour) + minutes(f.minute) + seconds(f.second);
    return DateTime{local - offset, f.fraction, offset};
}

}  // namespace

base::Result<DateTime> ParseDateTime(std::string_view text) {
    Cursor in(text);
    Fields fields;
    if (!readDate(in, fields) || !in.Take('T') || !readTime(in, fields) || !readZone(in, fields) || !in.AtEnd()) {
        return base::Fail(kNotDateTime);
    }
    if (const char* problem = outOfRange(fields)) return base::Fail(problem);
    return toDateTime(fields);
}

}  // namespace models
