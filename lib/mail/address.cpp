#include "mail/address.hpp"

#include <utility>
#include <vector>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "mail/characters.hpp"
#include "mail/encoded_word.hpp"
#include "mail/utf8_repair.hpp"
#include "mail/word_reader.hpp"

namespace mail {
namespace {

using Addresses = std::vector<Address>;

bool isAllAtomText(std::string_view text) {
    while (!text.empty()) {
        const auto decoded = base::utf8::DecodeCodePoint(text);
        if (!IsAtomChar(decoded.CodePoint)) return false;
        text.remove_prefix(decoded.Size);
    }
    return true;
}

// The first position at or after `from` whose byte is (or, with `isSpace` false, is not)
// a space or a tab; text.size() when there is none.
std::size_t findNext(std::string_view text, std::size_t from, bool isSpace) {
    while (from < text.size() && IsWhiteSpace(static_cast<unsigned char>(text[from])) != isSpace) ++from;
    return from;
}

// The display name carried by the comment after a bare addr-spec: its words, each decoded
// if it is an encoded word, joined by single spaces. A comment may hold any bytes.
base::Result<std::string> nameFromComment(std::string_view comment) {
    std::string name;
    bool first = true;
    for (std::size_t start = findNext(comment, 0, false); start < comment.size();
         start = findNext(comment, start, false)) {
        const std::size_t end = findNext(comment, start, true);
        auto word = DecodeWord(comment.substr(start, end - start));
        if (!word) return base::Fail(word.error());
        if (!first) name.push_back(' ');
        name += word->Text;
        first = false;
        start = end;
    }
    return ReplaceInvalidUtf8(name);
}

class Parser {
public:
    explicit Parser(std::string_view text) : reader_(text) {}

    base::Result<Address> ParseSingleAddress();

private:
    base::Result<Addresses> parseAddress(bool groupAllowed);
    base::Result<Addresses> finishBareAddrSpec(std::string spec);
    base::Result<Addresses> parseAngleAddress(std::string name);
    base::Result<Addresses> parseGroupMembers();
    base::Result<std::string> readAddrSpec();
    base::Result<std::string> readAddrSpecParts();
    base::Result<std::string> readPhrase();
    base::Result<DecodedWord> readPhraseWord();

    WordReader reader_;
};

base::Result<Address> Parser::ParseSingleAddress() {
    auto addresses = parseAddress(true);
    if (!addresses) return base::Fail(addresses.error());
    if (auto skipped = reader_.SkipComments(); !skipped) return base::Fail(skipped.error());
    if (!reader_.Empty()) return base::Fail("mail: expected single address, got " + base::QuoteRequestText(reader_.Rest()));
    if (addresses->empty()) return base::Fail("mail: empty group");
    if (addresses->size() > 1) return base::Fail("mail: group with multiple addresses");
    return std::move(addresses->front());
}

base::Result<Addresses> Parser::parseAddress(bool groupAllowed) {
    reader_.SkipSpace();
    if (reader_.Empty()) return base::Fail("mail: no address");
    // A bare addr-spec is the strictest form, so it is tried first; when it does not fit,
    // its error says nothing useful and the text is read again as the other forms.
    if (auto spec = readAddrSpec()) return finishBareAddrSpec(std::move(*spec));
    std::string name;
    if (reader_.Peek() != '<') {
        auto phrase = readPhrase();
        if (!phrase) return base::Fail(phrase.error());
        name = std::move(*phrase);
    }
    reader_.SkipSpace();
    if (groupAllowed && reader_.Consume(':')) return parseGroupMembers();
    return parseAngleAddress(std::move(name));
}

base::Result<Addresses> Parser::finishBareAddrSpec(std::string spec) {
    reader_.SkipSpace();
    std::string name;
    if (reader_.Consume('(')) {
        auto comment = reader_.ReadComment();
        if (!comment) return base::Fail(comment.error());
        auto decoded = nameFromComment(*comment);
        if (!decoded) return base::Fail(decoded.error());
        name = std::move(*decoded);
    }
    return Addresses{Address{std::move(name), std::move(spec)}};
}

base::Result<Addresses> Parser::parseAngleAddress(std::string name) {
    if (!reader_.Consume('<')) {
        // A name of one atom may be an addr-spec that lost its domain; with a space or
        // a special in it, it can only have lost its angle brackets.
        if (isAllAtomText(name)) return base::Fail("mail: missing '@' or angle-addr");
        return base::Fail("mail: no angle-addr");
    }
    auto spec = readAddrSpec();
    if (!spec) return base::Fail(spec.error());
    if (!reader_.Consume('>')) return base::Fail("mail: unclosed angle-addr");
    return Addresses{Address{std::move(name), std::move(*spec)}};
}

// After the group's colon: members up to the semicolon. Groups do not nest, and comments
// may stand around every member.
base::Result<Addresses> Parser::parseGroupMembers() {
    Addresses members;
    if (auto skipped = reader_.SkipComments(); !skipped) return base::Fail(skipped.error());
    if (reader_.Consume(';')) return members;
    for (;;) {
        auto member = parseAddress(false);
        if (!member) return base::Fail(member.error());
        members.insert(members.end(), member->begin(), member->end());
        if (auto skipped = reader_.SkipComments(); !skipped) return base::Fail(skipped.error());
        if (reader_.Consume(';')) return members;
        if (!reader_.Consume(',')) return base::Fail("mail: expected comma");
        if (auto skipped = reader_.SkipComments(); !skipped) return base::Fail(skipped.error());
    }
}

// Reads an addr-spec, or leaves the reader untouched on failure so that the caller can
// read the same text another way.
base::Result<std::string> Parser::readAddrSpec() {
    const WordReader start = reader_;
    auto spec = readAddrSpecParts();
    if (!spec) reader_ = start;
    return spec;
}

base::Result<std::string> Parser::readAddrSpecParts() {
    reader_.SkipSpace();
    if (reader_.Empty()) return base::Fail("mail: no addr-spec");
    std::string spec;
    if (reader_.Peek() == '"') {
        auto local = reader_.ReadQuotedString();
        if (!local || local->empty()) return base::Fail("mail: empty quoted string in addr-spec");
        spec = std::move(*local);
    } else {
        auto local = reader_.ReadAtom(true);
        if (!local) return base::Fail(local.error());
        spec = *local;
    }
    if (!reader_.Consume('@')) return base::Fail("mail: missing @ in addr-spec");
    reader_.SkipSpace();
    if (reader_.Empty()) return base::Fail("mail: no domain in addr-spec");
    spec.push_back('@');
    if (reader_.Peek() == '[') {
        auto literal = reader_.ReadDomainLiteral();
        if (!literal) return base::Fail(literal.error());
        spec += *literal;
    } else {
        auto domain = reader_.ReadAtom(true);
        if (!domain) return base::Fail(domain.error());
        spec += *domain;
    }
    return spec;
}

// One or more words. The first must read cleanly; the name ends quietly at the first
// later word that does not, and what follows is left for the caller.
base::Result<std::string> Parser::readPhrase() {
    std::vector<std::string> words;
    bool previousEncoded = false;
    for (;;) {
        if (!words.empty()) {
            if (auto skipped = reader_.SkipComments(); !skipped) return base::Fail(skipped.error());
        }
        reader_.SkipSpace();
        if (reader_.Empty()) break;
        auto word = readPhraseWord();
        if (!word) {
            if (words.empty()) return base::Fail(base::Wrap("mail: missing word in phrase", word.error()));
            break;
        }
        // White space between two encoded words is not part of the text they encode.
        if (previousEncoded && word->Encoded) {
            words.back() += word->Text;
        } else {
            words.push_back(std::move(word->Text));
        }
        previousEncoded = word->Encoded;
    }
    std::string phrase;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) phrase.push_back(' ');
        phrase += words[i];
    }
    return phrase;
}

base::Result<DecodedWord> Parser::readPhraseWord() {
    if (reader_.Peek() == '"') {
        auto quoted = reader_.ReadQuotedString();
        if (!quoted) return base::Fail(quoted.error());
        return DecodedWord{std::move(*quoted), false};
    }
    // Full stops may stand anywhere in a name word: "J. R. Smith" is common.
    auto atom = reader_.ReadAtom(false);
    if (!atom) return base::Fail(atom.error());
    return DecodeWord(*atom);
}

}  // namespace

base::Result<Address> ParseAddress(std::string_view text) { return Parser(text).ParseSingleAddress(); }

}  // namespace mail
