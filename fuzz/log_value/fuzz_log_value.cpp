// Request text on its way into a log line. Whatever the bytes, the escaped form must hold
// no control character (so no line break and no terminal escape) and be valid UTF-8; and a
// text with neither controls nor invalid UTF-8 must come back byte for byte, since the log
// shows clean values exactly as they were sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace {

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string escaped = base::EscapeControls(text);
    if (std::any_of(escaped.begin(), escaped.end(), isControl)) std::abort();
    if (!base::utf8::IsValid(escaped)) std::abort();
    const bool clean = base::utf8::IsValid(text) && std::none_of(text.begin(), text.end(), isControl);
    if (clean != (escaped == text)) std::abort();
    return 0;
}
