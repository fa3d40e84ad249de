#include "json/case_fold.hpp"

#include "base/utf8.hpp"

namespace json {
namespace {

constexpr char32_t kKelvinSign = 0x212A;
constexpr char32_t kLongS = 0x017F;

constexpr char32_t foldAscii(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The ASCII character that `codePoint` folds onto, or `codePoint` itself when it folds onto none.
constexpr char32_t foldOntoAscii(char32_t codePoint) {
    if (codePoint == kKelvinSign) return 'k';
    if (codePoint == kLongS) return 's';
    return foldAscii(codePoint);
}

}  // namespace

bool EqualFoldAscii(std::string_view text, std::string_view asciiName) {
    std::size_t index = 0;
    while (!text.empty()) {
        if (index >= asciiName.size()) return false;
        const auto decoded = base::utf8::DecodeCodePoint(text);
        const char32_t wanted = foldAscii(static_cast<unsigned char>(asciiName[index]));
        if (foldOntoAscii(decoded.CodePoint) != wanted) return false;
        text.remove_prefix(decoded.Size);
        ++index;
    }
    return index == asciiName.size();
}

}  // namespace json
