#include <charconv>
#include <cstdint>
#include <string>

#include "base/quote.hpp"
#include "config/config.hpp"

namespace config {

namespace {

// The shortest decimal that reads back as `value`: 0.001, 10000.
std::string shortest(double value) {
    char digits[32];
    const auto [end, fault] = std::to_chars(digits, digits + sizeof digits, value);
    (void)fault;  // 32 characters hold the shortest form of any double
    return std::string(digits, end);
}

}  // namespace

base::Result<double> ParseRateLimit(std::string_view text) {
    const auto refused = [&] {
        return base::Fail("SMTP_RATE_LIMIT must be a number of messages per second from " + shortest(kMinRateLimit) +
                          " to " + shortest(kMaxRateLimit) + ", such as 14 or 0.5, got " + base::Quote(text));
    };
    // Digits, then optionally a point and digits: no sign, exponent, blank or bare point,
    // which from_chars alone would let through or read differently.
    const std::size_t whole = text.find_first_not_of("0123456789");
    if (whole == 0 || text.empty()) return refused();
    if (whole != std::string_view::npos) {
        if (text[whole] != '.' || whole + 1 == text.size() ||
            text.find_first_not_of("0123456789", whole + 1) != std::string_view::npos) {
            return refused();
        }
    }
    // Read by hand, as a whole number of digits over a power of ten: libc++ has no
    // floating-point from_chars, and strtod follows the locale.
    std::string joined(text);  // the whole part's digits and the fraction's, without the point
    std::size_t places = 0;
    if (const std::size_t point = text.find('.'); point != std::string_view::npos) {
        std::string_view fraction = text.substr(point + 1);
        while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
        places = fraction.size();
        joined.assign(text.substr(0, point)).append(fraction);
    }
    std::string_view digits = joined;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 15) return refused();  // beyond any rate in range, or beyond a double's digits
    std::uint64_t mantissa = 0;
    for (const char digit : digits) mantissa = mantissa * 10 + static_cast<std::uint64_t>(digit - '0');
    double rate = static_cast<double>(mantissa);
    for (std::size_t i = 0; i < places; ++i) rate /= 10;
    if (rate < kMinRateLimit || rate > kMaxRateLimit) return refused();
    return rate;
}

}  // namespace config
