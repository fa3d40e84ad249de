#include <charconv>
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
    double rate = 0;
    const auto [stop, fault] = std::from_chars(text.data(), text.data() + text.size(), rate);
    if (fault != std::errc() || stop != text.data() + text.size() || rate < kMinRateLimit || rate > kMaxRateLimit) {
        return refused();
    }
    return rate;
}

}  // namespace config
