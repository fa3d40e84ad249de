#include "amqp/uri_percent.hpp"

#include "base/hex.hpp"

namespace amqp::uri_detail {

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plusIsBlank) {
            decoded.push_back(' ');
        } else if (c != '%') {
            decoded.push_back(c);
        } else {
            if (text.size() - i < 3) return std::nullopt;
            const int high = base::HexValue(text[i + 1]);
            const int low = base::HexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            decoded.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        }
    }
    return decoded;
}

}  // namespace amqp::uri_detail
