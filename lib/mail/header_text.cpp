#include "mail/header_text.hpp"

#include <vector>

#include "base/utf8.hpp"

namespace mail {
namespace {

constexpr std::string_view kQPrefix = "=?UTF-8?Q?";
constexpr std::string_view kBPrefix = "=?UTF-8?B?";
constexpr std::string_view kSuffix = "?=";
constexpr std::size_t kWordOverhead = 12;  // the prefix and the suffix
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isPrintableAscii(char c) { return c >= '!' && c <= '~'; }

// RFC 5322 atext.
bool isAtext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// What Q may carry literally in any header context (RFC 2047, 5 (3)); the blank is "_".
bool isQSafe(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
}

std::size_t qCost(std::string_view bytes) {
    std::size_t cost = 0;
    for (char c : bytes) cost += (isQSafe(c) || c == ' ') ? 1 : 3;
    return cost;
}

void appendQ(std::string& out, std::string_view bytes) {
    for (char c : bytes) {
        if (isQSafe(c)) {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('_');
        } else {
            const auto b = static_cast<unsigned char>(c);
            out.push_back('=');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
}

void appendB(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kBase64[(v >> 18) & 63]);
        out.push_back(kBase64[(v >> 12) & 63]);
        out.push_back(kBase64[(v >> 6) & 63]);
        out.push_back(kBase64[v & 63]);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kBase64[(v >> 18) & 63]);
        out.push_back(kBase64[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
}

std::size_t bLength(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// One piece of a value: text that stands as it is, or text to go in encoded words, with
// the blanks that separate it from the piece before (empty for the first).
struct Piece {
    bool encoded = false;
    std::string separator;
    std::string text;
};

// Lays pieces out on lines: a break goes in front of a separator, and encoded text is cut
// into words that fill the line they start on.
class Folder {
public:
    explicit Folder(std::string_view name) : column_(name.size() + 2) {}

    void Add(const Piece& piece) {
        if (piece.encoded) {
            addEncoded(piece);
        } else {
            addPlain(piece.separator, piece.text);
        }
    }

    std::string Take() { return std::move(out_); }

private:
    void addPlain(std::string_view separator, std::string_view text) {
        // Trailing blanks (no text) stay where they are: folded, they would make a line of blanks.
        if (!out_.empty() && !separator.empty() && !text.empty() &&
            column_ + separator.size() + text.size() > kHeaderLineGoal) {
            breakLine();
        }
        append(separator);
        append(text);
    }

    void addEncoded(const Piece& piece) {
        // Q keeps mostly-Latin text readable; B is taken where Q would be half again longer.
        const bool useB = 2 * qCost(piece.text) > 3 * bLength(piece.text.size());
        std::string_view rest = piece.text;
        std::string_view separator = piece.separator;
        while (!rest.empty()) {
            // The first character's cost decides whether a word can still start here.
            const std::size_t first = base::utf8::DecodeCodePoint(rest).Size;
            const std::size_t firstCost = useB ? bLength(first) : qCost(rest.substr(0, first));
            const std::size_t lead = separator.empty() && out_.empty() ? 0 : std::max<std::size_t>(separator.size(), 1);
            if (!out_.empty() && column_ + lead + kWordOverhead + firstCost > kHeaderLineGoal) breakLine();
            if (!out_.empty()) append(separator.empty() ? std::string_view(" ") : separator);
            // Room for this word: the rest of the line, and never more than a word may hold.
            const std::size_t room = std::min(kHeaderLineGoal - std::min(kHeaderLineGoal, column_), kEncodedWordMax);
            std::size_t take = first;
            while (take < rest.size()) {
                const std::size_t next = base::utf8::DecodeCodePoint(rest.substr(take)).Size;
                const std::size_t cost = useB ? bLength(take + next) : qCost(rest.substr(0, take + next));
                if (kWordOverhead + cost > room) break;
                take += next;
            }
            std::string word(useB ? kBPrefix : kQPrefix);
            if (useB) {
                appendB(word, rest.substr(0, take));
            } else {
                appendQ(word, rest.substr(0, take));
            }
            word.append(kSuffix);
            append(word);
            rest.remove_prefix(take);
            separator = " ";  // between two encoded words: not part of the text
        }
    }

    void breakLine() {
        out_.append("\r\n");
        column_ = 0;
    }

    void append(std::string_view text) {
        out_.append(text);
        column_ += text.size();
    }

    std::string out_;
    std::size_t column_;
};

template <class Plain>
std::string fold(std::string_view name, std::string_view text, Plain isPlainWord, std::string_view tail) {
    // Blanks and the words between them; the first blank run may be empty.
    std::vector<Piece> pieces;
    std::size_t i = 0;
    bool first = true;
    while (i < text.size() || first) {
        std::size_t w = i;
        while (w < text.size() && isBlank(text[w])) ++w;
        std::size_t e = w;
        while (e < text.size() && !isBlank(text[e])) ++e;
        const std::string_view blanks = text.substr(i, w - i);
        const std::string_view word = text.substr(w, e - w);
        i = e;
        if (blanks.empty() && word.empty()) break;
        // Blanks that lead, trail or run long would be lost or make a line of blanks:
        // they go encoded with their word. So does a word that cannot stand alone.
        const bool encode = (!word.empty() && !isPlainWord(word)) || blanks.size() > 1 || (first && !blanks.empty());
        if (encode && !pieces.empty() && pieces.back().encoded) {
            pieces.back().text.append(blanks).append(word);
        } else if (encode) {
            // One blank stays to separate it from the plain word before; the rest is text.
            const std::string_view separator = first ? std::string_view() : blanks.substr(0, 1);
            const std::string_view inner = first ? blanks : blanks.substr(1);
            pieces.push_back({true, std::string(separator), std::string(inner).append(word)});
        } else {
            pieces.push_back({false, std::string(blanks), std::string(word)});
        }
        first = false;
    }
    Folder folder(name);
    for (const Piece& piece : pieces) folder.Add(piece);
    if (!tail.empty()) folder.Add({false, pieces.empty() ? "" : " ", std::string(tail)});
    return folder.Take();
}

// Longest word that stands as it is: a line of its own, after the blank in front of it.
constexpr std::size_t kPlainWordMax = kHeaderLineGoal - 1;

}  // namespace

std::string UnstructuredValue(std::string_view name, std::string_view text) {
    const auto plain = [](std::string_view word) {
        if (word.empty() || word.size() > kPlainWordMax || word.find("=?") != std::string_view::npos) return false;
        for (char c : word) {
            if (!isPrintableAscii(c)) return false;
        }
        return true;
    };
    return fold(name, text, plain, {});
}

std::string MailboxValue(std::string_view name, std::string_view displayName, std::string_view addrSpec) {
    std::string angle;
    angle.reserve(addrSpec.size() + 2);
    angle.append("<").append(addrSpec).append(">");
    if (displayName.empty()) return std::string(addrSpec);
    const auto atom = [](std::string_view word) {
        if (word.empty() || word.size() > kPlainWordMax || word.find("=?") != std::string_view::npos) return false;
        for (char c : word) {
            if (!isAtext(c)) return false;
        }
        return true;
    };
    return fold(name, displayName, atom, angle);
}

bool FitsAsWritten(std::string_view name, std::string_view text) {
    if (name.size() + 2 + text.size() > kHeaderLineGoal) return false;
    for (char c : text) {
        if (!isPrintableAscii(c) && !isBlank(c)) return false;
    }
    return true;
}

}  // namespace mail
