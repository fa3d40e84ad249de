#include "html/placeholder.hpp"

#include "base/quote.hpp"

namespace html {
namespace {

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameByte(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::expected<PlaceholderToken, std::string> ReadPlaceholder(std::string_view text, std::size_t at) {
    constexpr std::string_view kClose = "}}";
    const std::size_t bodyStart = at + kPlaceholderOpen.size();
    const std::size_t close = text.find(kClose, bodyStart);
    const std::size_t lineEnd = text.find('\n', bodyStart);
    if (close == std::string_view::npos || close > lineEnd) return std::unexpected("unclosed placeholder");

    std::string_view body = text.substr(bodyStart, close - bodyStart);
    while (!body.empty() && isBlank(body.front())) body.remove_prefix(1);
    while (!body.empty() && isBlank(body.back())) body.remove_suffix(1);

    bool valid = !body.empty() && isNameStart(body.front());
    for (char c : body) valid = valid && isNameByte(c);
    if (!valid) {
        return std::unexpected("bad placeholder " + base::Quote(text.substr(at, close + kClose.size() - at)));
    }
    return PlaceholderToken{body, close + kClose.size()};
}

}  // namespace html
