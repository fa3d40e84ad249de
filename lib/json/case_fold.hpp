#pragma once

#include <string_view>

namespace json {

// Whether `text` equals `asciiName` under Unicode simple case folding, as keys are matched to
// field names when no key matches exactly. `asciiName` must be ASCII. The only characters
// outside ASCII that fold onto an ASCII letter are U+212A KELVIN SIGN (k) and U+017F LATIN
// SMALL LETTER LONG S (s), so those, besides both ASCII cases, are all that can match.
bool EqualFoldAscii(std::string_view text, std::string_view asciiName);

}  // namespace json
