#include "mail/utf8_repair.hpp"

#include "base/utf8.hpp"

namespace mail {

std::string ReplaceInvalidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto [codePoint, size] = base::utf8::DecodeCodePoint(text);
        if (codePoint == base::utf8::kReplacement && size == 1) {
            base::utf8::AppendCodePoint(out, base::utf8::kReplacement);
        } else {
            out.append(text.substr(0, size));
        }
        text.remove_prefix(size);
    }
    return out;
}

}  // namespace mail
