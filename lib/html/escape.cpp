#include "html/escape.hpp"

#include <algorithm>
#include <array>

#include "base/hex.hpp"

namespace html {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The replacement for each byte of text, empty when the byte stays as it is.
constexpr std::array<std::string_view, 256> textReplacements() {
    std::array<std::string_view, 256> table{};
    table[0] = "\xEF\xBF\xBD";  // U+FFFD
    table['"'] = "&#34;";
    table['&'] = "&amp;";
    table['\''] = "&#39;";
    table['+'] = "&#43;";
    table['<'] = "&lt;";
    table['>'] = "&gt;";
    return table;
}

constexpr auto kTextReplacements = textReplacements();

constexpr std::string_view kAmpersandReference = "&amp;";
constexpr std::string_view kPlusReference = "&#43;";
constexpr std::size_t kPercentEncodedSize = 3;

// Writers may be given room for EscapedSizeBound(value) bytes and no more.
constexpr bool textReplacementsFitTheBound() {
    for (std::string_view replacement : textReplacements()) {
        if (replacement.size() > kMaxEscapedBytesPerByte) return false;
    }
    return true;
}
static_assert(textReplacementsFitTheBound());
static_assert(kAmpersandReference.size() <= kMaxEscapedBytesPerByte &&
              kPlusReference.size() <= kMaxEscapedBytesPerByte && kPercentEncodedSize <= kMaxEscapedBytesPerByte);

// The bytes a URL keeps as they are: letters, digits, the unreserved marks and the
// reserved characters. '&' and '+' are kept by the URL but escaped for the attribute.
constexpr std::array<bool, 256> urlKeptBytes() {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (char c : std::string_view("-._~!#$*,/:;=?@[]")) table[static_cast<unsigned char>(c)] = true;
    return table;
}

constexpr auto kUrlKeptBytes = urlKeptBytes();

// An escape already present is not encoded again.
bool startsEscape(std::string_view url, std::size_t i) {
    return url[i] == '%' && i + 2 < url.size() && base::HexValue(url[i + 1]) >= 0 && base::HexValue(url[i + 2]) >= 0;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord) {
    if (text.size() != lowerWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = isAsciiLetter(text[i]) ? static_cast<char>(text[i] | 0x20) : text[i];
        if (c != lowerWord[i]) return false;
    }
    return true;
}

// Grows `out` by what `write` puts there, without zeroing the room first.
template <class Writer>
void appendWith(std::string& out, std::size_t bound, Writer write) {
    const std::size_t oldSize = out.size();
    out.resize_and_overwrite(oldSize + bound, [&](char* buffer, std::size_t) {
        return static_cast<std::size_t>(write(buffer + oldSize) - buffer);
    });
}

}  // namespace

// Plain runs are found first and copied whole: a scan without stores is the fast part.
char* WriteEscapedText(char* out, std::string_view text) {
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at != end) {
        const char* runEnd = at;
        while (runEnd != end && kTextReplacements[static_cast<unsigned char>(*runEnd)].empty()) ++runEnd;
        out = std::copy(at, runEnd, out);
        if (runEnd == end) break;
        const std::string_view replacement = kTextReplacements[static_cast<unsigned char>(*runEnd)];
        out = std::copy(replacement.begin(), replacement.end(), out);
        at = runEnd + 1;
    }
    return out;
}

void AppendEscapedText(std::string& out, std::string_view text) {
    appendWith(out, EscapedSizeBound(text), [text](char* at) { return WriteEscapedText(at, text); });
}

bool HasSafeScheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view scheme = url.substr(0, colon);
    if (scheme.find('/') != std::string_view::npos) return true;
    return equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https") ||
           equalsIgnoringCase(scheme, "mailto");
}

char* WriteEscapedUrlAttribute(char* out, std::string_view url) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (!HasSafeScheme(url)) url = kRejectedUrl;
    for (std::size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        if (c == '&') {
            out = std::copy(kAmpersandReference.begin(), kAmpersandReference.end(), out);
        } else if (c == '+') {
            out = std::copy(kPlusReference.begin(), kPlusReference.end(), out);
        } else if (kUrlKeptBytes[static_cast<unsigned char>(c)] || startsEscape(url, i)) {
            *out++ = c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            *out++ = '%';
            *out++ = kHex[byte >> 4];
            *out++ = kHex[byte & 0xF];
        }
    }
    return out;
}

void AppendEscapedUrlAttribute(std::string& out, std::string_view url) {
    appendWith(out, EscapedSizeBound(url), [url](char* at) { return WriteEscapedUrlAttribute(at, url); });
}

}  // namespace html
