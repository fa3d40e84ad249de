#include "mail/quoted_printable.hpp"

namespace mail {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isLiteral(unsigned char c) { return (c >= '!' && c <= '~' && c != '=') || c == ' ' || c == '\t'; }

// Builds the output line by line, breaking softly before a piece would pass the limit.
class LineWriter {
public:
    explicit LineWriter(std::string& out) : out_(out) {}

    // One piece: a literal byte or an "=XX" triplet, never split across lines.
    void Put(std::string_view piece) {
        // A line holds at most 75 characters of text, leaving room for the soft break.
        if (column_ + piece.size() > kQuotedPrintableLineMax - 1) {
            out_.append("=\r\n");
            column_ = 0;
        }
        out_.append(piece);
        column_ += piece.size();
    }

    void Escaped(unsigned char c) {
        const char triplet[3] = {'=', kHex[c >> 4], kHex[c & 0xF]};
        Put(std::string_view(triplet, 3));
    }

    void Literal(char c) { Put(std::string_view(&c, 1)); }

    void HardBreak() {
        out_.append("\r\n");
        column_ = 0;
    }

    // Whether a piece of `size` characters would begin a line of the output.
    bool StartsLine(std::size_t size) const { return column_ == 0 || column_ + size > kQuotedPrintableLineMax - 1; }

private:
    std::string& out_;
    std::size_t column_ = 0;
};

}  // namespace

std::string EncodeQuotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 16);
    LineWriter writer(out);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            writer.HardBreak();
            continue;
        }
        // A blank that ends a line may be stripped in transit; one before a soft break is
        // safe, the "=" comes after it.
        const bool blank = c == ' ' || c == '\t';
        const bool endsLine = i + 1 == text.size() || text[i + 1] == '\n';
        const bool guarded = writer.StartsLine(1) && (c == '.' || (c == 'F' && text.substr(i, 5) == "From "));
        if (!isLiteral(c) || (blank && endsLine) || guarded) {
            writer.Escaped(c);
        } else {
            writer.Literal(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace mail
