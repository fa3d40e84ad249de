#include <array>
#include <charconv>
#include <string>

#include "base/quote.hpp"
#include "config/config.hpp"

namespace config {
namespace {

using std::chrono::milliseconds;

struct Unit {
    std::string_view Name;
    milliseconds Length;
};

// Longest first, so that "ms" is not taken for "m" and a stray "s".
constexpr std::array kUnits = {
    Unit{"ms", milliseconds(1)},         Unit{"d", std::chrono::hours(24)}, Unit{"h", std::chrono::hours(1)},
    Unit{"m", std::chrono::minutes(1)}, Unit{"s", std::chrono::seconds(1)},
};

constexpr milliseconds kLongestDuration = std::chrono::days(3653);
// The delay queues' x-message-ttl is a 32-bit count of milliseconds in RabbitMQ; a day is
// far within it and far beyond any useful wait between two attempts at one e-mail.
constexpr milliseconds kLongestRetryDelay = std::chrono::hours(24);
constexpr std::int64_t kMaxRetryLimit = 1000;

}  // namespace

base::Result<milliseconds> ParseDuration(std::string_view text) {
    const auto refused = [&] {
        return base::Fail(base::Quote(text) + " is not a length of time such as 500ms, 10s, 5m, 2h or 7d");
    };
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return refused();
    const std::string_view unitName = text.substr(digits);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
        if (candidate.Name == unitName) unit = &candidate;
    }
    if (unit == nullptr) return refused();
    std::int64_t count = 0;
    const auto [stop, fault] = std::from_chars(text.data(), text.data() + digits, count);
    if (fault != std::errc() || count > kLongestDuration / unit->Length) return refused();
    return unit->Length * count;
}

std::string FormatDuration(milliseconds duration) {
    for (const Unit& unit : {kUnits[2], kUnits[3], kUnits[4]}) {
        if (duration.count() != 0 && duration % unit.Length == milliseconds(0))
            return std::to_string(duration / unit.Length) + std::string(unit.Name);
    }
    return std::to_string(duration.count()) + "ms";
}

base::Result<std::int64_t> ParseRetryLimit(std::string_view text) {
    std::int64_t limit = 0;
    const char* end = text.data() + text.size();
    const auto [stop, fault] = std::from_chars(text.data(), end, limit);
    if (text.empty() || text.front() < '0' || text.front() > '9' || fault != std::errc() || stop != end ||
        limit < 1 || limit > kMaxRetryLimit) {
        return base::Fail("RETRY_LIMIT must be a whole number of attempts from 1 to 1000, got " + base::Quote(text));
    }
    return limit;
}

base::Result<std::vector<milliseconds>> ParseRetryDelays(std::string_view text) {
    std::vector<milliseconds> delays;
    const std::string_view whole = text;
    const auto refused = [whole](const std::string& why) {
        return base::Fail("RETRY_DELAYS must be waits separated by commas, such as \"10s,1m,5m\", each from 1ms to "
                          "24h, got " + base::Quote(whole) + " (" + why + ")");
    };
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        auto delay = ParseDuration(item);
        if (!delay) return refused(delay.error().Message());
        if (*delay < milliseconds(1) || *delay > kLongestRetryDelay)
            return refused(base::Quote(item) + " is not from 1ms to 24h");
        delays.push_back(*delay);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return delays;
}

}  // namespace config
