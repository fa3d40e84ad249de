#pragma once

#include <string>

namespace dkim {

// One field of a message's header as it goes on the wire: its name, and the text after
// the colon with its folding (CR LF before a space or tab) as written, without the CR LF
// that ends the field.
struct HeaderField {
    std::string Name;
    std::string Value;
};

}  // namespace dkim
