#include "mail/quoted_printable.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace mail {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// A line holds at most this many characters of text, leaving room for a soft break's "=".
constexpr std::size_t kTextMax = kQuotedPrintableLineMax - 1;

// What each byte is to the encoder.
enum class Kind : unsigned char { Literal, Blank, LineFeed, Escaped };

constexpr auto kKinds = [] {
    std::array<Kind, 256> kinds{};
    for (std::size_t c = 0; c < kinds.size(); ++c) {
        kinds[c] = (c >= '!' && c <= '~' && c != '=') ? Kind::Literal : Kind::Escaped;
    }
    kinds[' '] = kinds['\t'] = Kind::Blank;
    kinds['\n'] = Kind::LineFeed;
    return kinds;
}();

Kind kindOf(char c) { return kKinds[static_cast<unsigned char>(c)]; }

// A mask with the high bit set in each byte of `word` that is not printable ASCII or the
// space, or is "=": the bytes that may not go literally (a space may, but for one that
// ends a line). The lowest set bit is exact, so on a little-endian machine the first such
// byte is at countr_zero / 8; bits above it may be set for bytes that would pass. Eight
// bytes are checked at a time because literal runs are most of a body.
std::uint64_t notPrintable(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    const auto zeroBytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t below = (word - kOnes * ' ') & ~word & kHighs;  // a byte under 0x20
    return (word & kHighs) | below | zeroBytes(word ^ (kOnes * 0x7F)) | zeroBytes(word ^ (kOnes * '='));
}

// The most characters `size` bytes of text can take: three for each byte, and a soft
// break's three for each line of at least kTextMax - 2 characters that precedes it.
std::size_t maxEncodedSize(std::size_t size) { return 3 * size + 3 * (3 * size / (kTextMax - 2) + 1); }

// Writes the output line by line into a buffer sized for the worst case, breaking softly
// before a piece would pass the limit.
class LineWriter {
public:
    explicit LineWriter(char* out) : start_(out), out_(out) {}

    std::size_t Written() const { return static_cast<std::size_t>(out_ - start_); }

    // Room for `size` more characters on the line, after a soft break if need be.
    void MakeRoom(std::size_t size) {
        if (column_ + size > kTextMax) end("=\r\n");
    }

    void Escaped(unsigned char c) {
        MakeRoom(3);
        out_[0] = '=';
        out_[1] = kHex[c >> 4];
        out_[2] = kHex[c & 0xF];
        out_ += 3;
        column_ += 3;
    }

    // Literal bytes that fit the line as it stands (see Room).
    void Literals(std::string_view run) {
        std::memcpy(out_, run.data(), run.size());
        out_ += run.size();
        column_ += run.size();
    }

    void HardBreak() { end("\r\n"); }

    std::size_t Room() const { return kTextMax - column_; }

    // Whether a piece of `size` characters would begin a line of the output.
    bool StartsLine(std::size_t size) const { return column_ == 0 || column_ + size > kTextMax; }

private:
    template <std::size_t N>
    void end(const char (&ending)[N]) {
        for (std::size_t i = 0; i + 1 < N; ++i) *out_++ = ending[i];
        column_ = 0;
    }

    char* start_;
    char* out_;
    std::size_t column_ = 0;
};

// Encodes `text` into `out`, which has room for maxEncodedSize(text.size()); returns the
// characters written.
std::size_t encodeInto(std::string_view text, char* out) {
    LineWriter writer(out);
    // A blank that ends a line may be stripped in transit; one before a soft break is
    // safe, the "=" comes after it.
    const auto plain = [&](std::size_t i) {
        switch (kindOf(text[i])) {
        case Kind::Literal: return true;
        case Kind::Blank: return i + 1 < text.size() && text[i + 1] != '\n';
        default: return false;
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            writer.HardBreak();
            ++i;
            continue;
        }
        const bool guarded = writer.StartsLine(1) && (c == '.' || (c == 'F' && text.substr(i, 5) == "From "));
        if (!plain(i) || guarded) {
            writer.Escaped(static_cast<unsigned char>(c));
            ++i;
            continue;
        }
        // A run of literals up to the line's end, taken whole: only its first byte can begin
        // a line, and that one was checked above. (A byte at a time, this encoding was the
        // largest part of the service's own CPU per message.)
        writer.MakeRoom(1);
        const std::size_t last = std::min(text.size(), i + writer.Room());
        std::size_t end = i + 1;
        for (std::uint64_t word; end + sizeof word <= last; end += sizeof word) {
            std::memcpy(&word, text.data() + end, sizeof word);
            if (const std::uint64_t stops = notPrintable(word); stops != 0) {
                if constexpr (std::endian::native == std::endian::little) end += std::countr_zero(stops) / 8;
                break;
            }
        }
        while (end < last && plain(end)) ++end;
        // The words took spaces without looking past them: one that ends a line goes back.
        if (end > i + 1 && text[end - 1] == ' ' && !plain(end - 1)) --end;
        writer.Literals(text.substr(i, end - i));
        i = end;
    }
    return writer.Written();
}

}  // namespace

std::string EncodeQuotedPrintable(std::string_view text) {
    // Written at full speed into room for the worst case, then cut to size: the message
    // keeps this string while it is sent, so it must not keep the room too.
    std::string out;
    out.resize_and_overwrite(maxEncodedSize(text.size()),
                             [text](char* data, std::size_t) { return encodeInto(text, data); });
    out.shrink_to_fit();
    return out;
}

}  // namespace mail
