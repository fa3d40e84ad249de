#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mail {

struct Address {
    std::string Name;     // the display name, encoded words decoded; empty when there is none
    std::string Address;  // the addr-spec, "local@domain", with a quoted local part unquoted
};

// Reads exactly one RFC 5322 address from `text`:
//   - an addr-spec, optionally followed by one comment that becomes the display name;
//   - an optional display name and an addr-spec in angle brackets;
//   - a group, "name: member;", with exactly one member of the first two forms.
// White space is the space and the tab; comments may follow the address. Encoded words
// in the display name are decoded. Name and Address are valid UTF-8.
//
// Fails with a "mail: ..." text (or "charset not supported: %q") that says what is wrong.
base::Result<Address> ParseAddress(std::string_view text);

}  // namespace mail
