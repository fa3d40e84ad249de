#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Byte classes shared by the validator, the reader and the unescaper; an implementation
// detail of lib/json, not part of its interface.
namespace json::characters {

// JSON white space is exactly these four bytes; no other Unicode space counts.
constexpr bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end the plain run inside a string: the closing quote, a backslash and the raw
// control characters. Everything else, bytes of broken UTF-8 included, is plain.
inline constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

constexpr bool IsStringStop(char c) { return kStringStop[static_cast<std::uint8_t>(c)]; }

// Scanning for the few bytes that end a plain run is most of the work on real bodies, so
// it goes sixteen bytes per step with SSE2 (part of every x86-64), eight per step with word
// arithmetic elsewhere, and byte by byte only over the last few bytes of the text.
namespace word {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t Load(const char* bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Each test is nonzero exactly when some byte of the word has the property.
constexpr std::uint64_t AnyBelow(std::uint64_t w, std::uint8_t limit) {  // limit <= 0x80
    return (w - kOnes * limit) & ~w & kHighBits;
}

constexpr std::uint64_t AnyEqual(std::uint64_t w, char c) {
    return AnyBelow(w ^ (kOnes * static_cast<std::uint8_t>(c)), 1);
}

constexpr std::uint64_t AnyNonAscii(std::uint64_t w) { return w & kHighBits; }

// The tests flag falsely only above a byte that truly has the property, so the lowest flag
// marks the first such byte; in memory order that is the lowest byte on little-endian
// machines. Elsewhere the caller finds it byte by byte.
inline constexpr bool kFlagsInMemoryOrder = std::endian::native == std::endian::little;

}  // namespace word

// The byte classes a scan stops at, each in its three forms: sixteen bytes to a bit mask,
// eight bytes to word flags, one byte to a yes or no.
struct StringStop {  // ends a plain run while validating: '"', '\\' or a control character
#if defined(__SSE2__)
    static int Mask(__m128i v) {
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
        const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
        const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
        return _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash)));
    }
#endif
    static std::uint64_t Flags(std::uint64_t w) {
        return word::AnyBelow(w, 0x20) | word::AnyEqual(w, '"') | word::AnyEqual(w, '\\');
    }
    static bool Is(char c) { return IsStringStop(c); }
};

struct QuoteOrBackslash {  // ends a plain run in text already validated
#if defined(__SSE2__)
    static int Mask(__m128i v) {
        const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
        const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
        return _mm_movemask_epi8(_mm_or_si128(quote, backslash));
    }
#endif
    static std::uint64_t Flags(std::uint64_t w) { return word::AnyEqual(w, '"') | word::AnyEqual(w, '\\'); }
    static bool Is(char c) { return c == '"' || c == '\\'; }
};

struct QuoteBackslashOrNonAscii {  // ends a run of a validated string that is its own text
#if defined(__SSE2__)
    static int Mask(__m128i v) {
        const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
        const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
        return _mm_movemask_epi8(_mm_or_si128(v, _mm_or_si128(quote, backslash)));
    }
#endif
    static std::uint64_t Flags(std::uint64_t w) {
        return word::AnyNonAscii(w) | word::AnyEqual(w, '"') | word::AnyEqual(w, '\\');
    }
    static bool Is(char c) { return c == '"' || c == '\\' || static_cast<std::uint8_t>(c) >= 0x80; }
};

struct BackslashOrNonAscii {  // ends a run that unescaping copies as it stands
#if defined(__SSE2__)
    static int Mask(__m128i v) {
        return _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    }
#endif
    static std::uint64_t Flags(std::uint64_t w) { return word::AnyNonAscii(w) | word::AnyEqual(w, '\\'); }
    static bool Is(char c) { return c == '\\' || static_cast<std::uint8_t>(c) >= 0x80; }
};

// Index of the first byte of class `Stop` at or after `pos`, or text.size().
template <class Stop>
std::size_t ScanTo(std::string_view text, std::size_t pos) {
    const std::size_t end = text.size();
#if defined(__SSE2__)
    while (pos + 16 <= end) {
        const int mask = Stop::Mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos)));
        if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        pos += 16;
    }
#endif
    while (pos + 8 <= end) {
        const std::uint64_t flags = Stop::Flags(word::Load(text.data() + pos));
        if (flags != 0) {
            if constexpr (word::kFlagsInMemoryOrder) return pos + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
            break;
        }
        pos += 8;
    }
    while (pos < end && !Stop::Is(text[pos])) ++pos;
    return pos;
}

inline std::size_t SkipWhitespace(std::string_view text, std::size_t pos) {
    while (pos < text.size() && IsWhitespace(text[pos])) ++pos;
    return pos;
}

}  // namespace json::characters
