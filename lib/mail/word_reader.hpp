#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mail {

// A cursor over address text that reads the grammar's words: atoms, quoted strings,
// comments and domain literals. It is a small value, so a parser that wants to try one
// reading and fall back to another keeps a copy and assigns it back.
//
// Each read either consumes its word and returns it, or fails with the error text that
// the caller reports and leaves the cursor where it was, unless noted otherwise.
class WordReader {
public:
    explicit WordReader(std::string_view text) : rest_(text) {}

    std::string_view Rest() const { return rest_; }
    bool Empty() const { return rest_.empty(); }
    // The next byte; only when not Empty().
    char Peek() const { return rest_.front(); }
    // Consumes `c` if it is the next byte.
    bool Consume(char c);

    // Skips spaces and tabs.
    void SkipSpace();
    // Skips white space and comments. Fails when a comment is not closed; the cursor
    // is then at the end of the text.
    base::Status SkipComments();

    // A run of atom characters, full stops included. With `checkDotRules` the run must also
    // be a dot-atom: no full stop at either end, no two in a row; the run is consumed
    // even when that check fails.
    base::Result<std::string_view> ReadAtom(bool checkDotRules);
    // The content of the quoted string that starts at the cursor, escapes resolved.
    base::Result<std::string> ReadQuotedString();
    // The content of the comment whose "(" the caller has consumed: nested parentheses
    // kept, escaping backslashes dropped. Fails at the end of text, consumed.
    base::Result<std::string> ReadComment();
    // "[content]" for the domain literal that starts at the cursor, with the content
    // checked to be an IP address. On failure the cursor stands somewhere inside it.
    base::Result<std::string> ReadDomainLiteral();

private:
    std::string_view rest_;
};

}  // namespace mail
