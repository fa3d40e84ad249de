#include "dkim/signature_field.hpp"

#include <algorithm>

#include "dkim/canonical.hpp"

namespace dkim {
namespace {

constexpr std::string_view kFieldName = "DKIM-Signature";
constexpr std::string_view kFold = "\r\n\t";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The column after the last line break of `text`.
std::size_t lastLineWidth(std::string_view text) {
    const std::size_t newline = text.rfind('\n');
    return newline == std::string_view::npos ? text.size() : text.size() - newline - 1;
}

// Fills lines up to kFoldWidth. A piece is text that stays on one line; before each piece
// the field may break: at a space between tags (the space becomes the fold), or inside a
// tag's value where its syntax allows folding white space (between the names of h=,
// anywhere in Base64), where the fold is added.
class Folder {
public:
    explicit Folder(std::string start) : text_(std::move(start)), column_(lastLineWidth(text_)) {}

    // A piece that follows a space, or a break when the line is full.
    void Spaced(std::string_view piece) {
        if (column_ + 1 + piece.size() > kFoldWidth) {
            Break();
        } else {
            text_.push_back(' ');
            ++column_;
        }
        Append(piece);
    }

    // A piece that follows the last one directly, or on the next line when it does not fit.
    void Joined(std::string_view piece) {
        if (column_ + piece.size() > kFoldWidth) Break();
        Append(piece);
    }

    // Base64 text, as much on each line as fits.
    void Spread(std::string_view text) {
        while (!text.empty()) {
            if (column_ >= kFoldWidth) Break();
            const std::size_t room = kFoldWidth - column_;
            Append(text.substr(0, room));
            text.remove_prefix(std::min(room, text.size()));
        }
    }

    std::string Take() { return std::move(text_); }

private:
    void Break() {
        text_.append(kFold);
        column_ = 1;  // the tab
    }
    void Append(std::string_view piece) {
        text_.append(piece);
        column_ += piece.size();
    }

    std::string text_;
    std::size_t column_;
};

}  // namespace

std::string_view AlgorithmName(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::RsaSha256: return "rsa-sha256";
        case Algorithm::Ed25519Sha256: return "ed25519-sha256";
    }
    return "rsa-sha256";
}

std::vector<std::string> SignedFieldNames(std::span<const HeaderField> fields) {
    std::vector<std::string> names;
    for (const HeaderField& field : fields) {
        for (std::string_view signed_ : kSignedFieldNames) {
            if (sameName(field.Name, signed_)) {
                names.push_back(lowerCase(signed_));
                break;
            }
        }
    }
    return names;
}

std::string UnsignedField(const SignatureTags& tags) {
    Folder folder(std::string(kFieldName) + ":");
    folder.Spaced("v=1;");
    folder.Spaced("a=" + std::string(AlgorithmName(tags.SigningAlgorithm)) + ";");
    folder.Spaced("c=relaxed/relaxed;");
    folder.Spaced("d=" + tags.Domain + ";");
    folder.Spaced("s=" + tags.Selector + ";");
    folder.Spaced("t=" + std::to_string(tags.Timestamp) + ";");
    for (std::size_t i = 0; i < tags.SignedFields.size(); ++i) {
        const bool last = i + 1 == tags.SignedFields.size();
        const std::string piece = (i == 0 ? "h=" : "") + tags.SignedFields[i] + (last ? ";" : ":");
        if (i == 0) {
            folder.Spaced(piece);
        } else {
            folder.Joined(piece);
        }
    }
    folder.Spaced("bh=");
    folder.Spread(tags.BodyHash + ";");
    folder.Spaced("b=");
    return folder.Take();
}

std::string SigningInput(std::span<const HeaderField> fields, std::span<const std::string> signedFields,
                         std::string_view unsignedField) {
    std::string input;
    // The occurrences already signed: a name that repeats takes the next one up.
    std::vector<bool> taken(fields.size(), false);
    for (const std::string& name : signedFields) {
        for (std::size_t i = fields.size(); i-- > 0;) {
            if (!taken[i] && sameName(fields[i].Name, name)) {
                taken[i] = true;
                input.append(RelaxedHeader(fields[i].Name, fields[i].Value));
                break;
            }
        }
        // A name with no occurrence left stands for no field (RFC 6376, 5.4.2).
    }
    const std::size_t colon = unsignedField.find(':');
    std::string own = RelaxedHeader(unsignedField.substr(0, colon), unsignedField.substr(colon + 1));
    own.resize(own.size() - 2);
    input.append(own);
    return input;
}

std::string SignedField(std::string_view unsignedField, std::string_view signature) {
    Folder folder{std::string(unsignedField)};
    folder.Spread(signature);
    std::string field = folder.Take();
    field.append("\r\n");
    return field;
}

}  // namespace dkim
