#include "html/escape.hpp"

#include <array>

namespace html {
namespace {

// Both escapers are written once against a sink, so the size functions and the append
// functions cannot disagree: one sink counts bytes, the other appends them.
struct CountingSink {
    std::size_t size = 0;
    void Put(std::string_view bytes) { size += bytes.size(); }
    void Put(char) { ++size; }
};

struct StringSink {
    std::string& out;
    void Put(std::string_view bytes) { out.append(bytes); }
    void Put(char byte) { out.push_back(byte); }
};

// The replacement for one byte of text, or empty when the byte stays as it is.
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

template <class Sink>
void escapeText(Sink& sink, std::string_view text) {
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view replacement = kTextReplacements[static_cast<unsigned char>(text[i])];
        if (replacement.empty()) continue;
        sink.Put(text.substr(runStart, i - runStart));
        sink.Put(replacement);
        runStart = i + 1;
    }
    sink.Put(text.substr(runStart));
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Letters, digits, the unreserved marks and the reserved characters that a URL may carry
// as they are; '%' is decided separately because it depends on what follows it.
constexpr std::array<bool, 256> urlKeptBytes() {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (char c : std::string_view("-._~!#$&*+,/:;=?@[]")) table[static_cast<unsigned char>(c)] = true;
    return table;
}

constexpr auto kUrlKeptBytes = urlKeptBytes();

bool startsEscape(std::string_view url, std::size_t i) {
    return url[i] == '%' && i + 2 < url.size() && isHexDigit(url[i + 1]) && isHexDigit(url[i + 2]);
}

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord) {
    if (text.size() != lowerWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = isAsciiLetter(text[i]) ? static_cast<char>(text[i] | 0x20) : text[i];
        if (c != lowerWord[i]) return false;
    }
    return true;
}

template <class Sink>
void escapeUrlAttribute(Sink& sink, std::string_view url) {
    if (!HasSafeScheme(url)) url = kRejectedUrl;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto byte = static_cast<unsigned char>(url[i]);
        if (byte == '&') {
            sink.Put("&amp;");
        } else if (byte == '+') {
            sink.Put("&#43;");
        } else if (kUrlKeptBytes[byte] || startsEscape(url, i)) {
            sink.Put(url[i]);
        } else {
            sink.Put('%');
            sink.Put(kHex[byte >> 4]);
            sink.Put(kHex[byte & 0xF]);
        }
    }
}

}  // namespace

void AppendEscapedText(std::string& out, std::string_view text) {
    StringSink sink{out};
    escapeText(sink, text);
}

std::size_t EscapedTextSize(std::string_view text) {
    CountingSink sink;
    escapeText(sink, text);
    return sink.size;
}

bool HasSafeScheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view scheme = url.substr(0, colon);
    if (scheme.find('/') != std::string_view::npos) return true;
    return equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https") ||
           equalsIgnoringCase(scheme, "mailto");
}

void AppendEscapedUrlAttribute(std::string& out, std::string_view url) {
    StringSink sink{out};
    escapeUrlAttribute(sink, url);
}

std::size_t EscapedUrlAttributeSize(std::string_view url) {
    CountingSink sink;
    escapeUrlAttribute(sink, url);
    return sink.size;
}

}  // namespace html
