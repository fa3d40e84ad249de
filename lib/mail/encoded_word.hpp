#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mail {

struct DecodedWord {
    std::string Text;  // the decoded text, or the word unchanged when it is not encoded
    bool Encoded;      // whether `Text` came from an encoded word
};

// Decodes one RFC 2047 encoded word, "=?charset?encoding?text?=", with the B or Q
// encoding in UTF-8, ISO-8859-1 or US-ASCII (names in any case). The result is always
// valid UTF-8: bytes that do not fit the character set become U+FFFD.
//
// A word that is not a well-formed encoded word is plain text and comes back unchanged.
// A well-formed word in any other character set fails with
// "charset not supported: %q", the set's name in lower case.
base::Result<DecodedWord> DecodeWord(std::string_view word);

}  // namespace mail
