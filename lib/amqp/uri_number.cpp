#include "amqp/uri_number.hpp"

#include <charconv>
#include <string>

#include "base/quote.hpp"

namespace amqp::uri_detail {
namespace {

base::Error numberError(std::string_view text, std::string_view reason) {
    std::string message = "parsing ";
    message.append(base::Quote(text)).append(": ").append(reason);
    return base::Error(std::move(message));
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

base::Result<std::int64_t> ParseDecimal(std::string_view text, std::int64_t min, std::int64_t max) {
    const bool signAllowed = min < 0;
    std::string_view digits = text;
    bool negative = false;
    if (signAllowed && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!allDigits(digits)) return base::Fail(numberError(text, "invalid syntax"));

    // Parsed with its sign so that the most negative value is reachable.
    std::string signedDigits = negative ? "-" : "";
    signedDigits.append(digits);
    std::int64_t value = 0;
    const auto [end, fault] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (fault == std::errc::result_out_of_range || value < min || value > max) {
        return base::Fail(numberError(text, "value out of range"));
    }
    return value;
}

}  // namespace amqp::uri_detail
