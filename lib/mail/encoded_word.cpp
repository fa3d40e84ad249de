#include "mail/encoded_word.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/hex.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "mail/utf8_repair.hpp"

namespace mail {
namespace {

struct WordParts {
    std::string_view charset;
    char encoding;
    std::string_view text;
};

// Splits "=?charset?encoding?text?=". The text of a well-formed word holds no '?', and
// the encoding is one letter.
std::optional<WordParts> splitWord(std::string_view word) {
    constexpr std::size_t kShortest = 8;  // "=?x?q??="
    if (word.size() < kShortest || !word.starts_with("=?") || !word.ends_with("?=")) return std::nullopt;
    const std::string_view inner = word.substr(2, word.size() - 4);
    if (std::count(inner.begin(), inner.end(), '?') != 2) return std::nullopt;
    const std::size_t first = inner.find('?');
    const std::size_t second = inner.find('?', first + 1);
    if (first == 0 || second != first + 2) return std::nullopt;
    return WordParts{inner.substr(0, first), inner[first + 1], inner.substr(second + 1)};
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet, padded to whole groups of four; at most two pad characters, so
// no group is left with a lone sextet.
std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::string_view data = text.substr(0, text.size() - padding);
    std::string out;
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (const char c : data) {
        const int value = base64Value(c);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
        }
    }
    return out;
}

// "_" is a space, "=XX" a byte in hex; other printable ASCII stands for itself.
std::optional<std::string> decodeQ(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = base::HexValue(text[i + 1]);  // lower case is wrong but common
            const int low = base::HexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if ((c >= ' ' && c <= '~') || c == '\t' || c == '\r' || c == '\n') {
            out.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<std::string> decodeContent(char encoding, std::string_view text) {
    switch (encoding) {
        case 'B': case 'b': return decodeBase64(text);
        case 'Q': case 'q': return decodeQ(text);
        default: return std::nullopt;
    }
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
    return out;
}

std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) base::utf8::AppendCodePoint(out, static_cast<unsigned char>(c));
    return out;
}

std::string asciiToUtf8(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        base::utf8::AppendCodePoint(out, byte < 0x80 ? byte : base::utf8::kReplacement);
    }
    return out;
}

base::Result<std::string> toUtf8(std::string_view charset, std::string_view bytes) {
    const std::string name = lowerCase(charset);
    if (name == "utf-8") return ReplaceInvalidUtf8(bytes);
    if (name == "iso-8859-1") return latin1ToUtf8(bytes);
    if (name == "us-ascii") return asciiToUtf8(bytes);
    return base::Fail("charset not supported: " + base::QuoteRequestText(name));
}

}  // namespace

base::Result<DecodedWord> DecodeWord(std::string_view word) {
    const DecodedWord plain{std::string(word), false};
    const auto parts = splitWord(word);
    if (!parts) return plain;
    // Content that does not decode makes the word plain text, whatever its charset.
    const auto bytes = decodeContent(parts->encoding, parts->text);
    if (!bytes) return plain;
    auto text = toUtf8(parts->charset, *bytes);
    if (!text) return base::Fail(text.error());
    return DecodedWord{std::move(*text), true};
}

}  // namespace mail
