#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "html/text_rendering.hpp"

// Any document must render, never crash or hang, as text that can go into a text/plain
// part: UTF-8, no control character but the line feed, no white space at a line's end,
// no run of more than one empty line, and one line feed at the end of a text that is not
// empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    const std::string text = html::RenderText(document);
    if (!base::utf8::IsValid(text)) std::abort();
    if (text.empty()) return 0;
    if (!text.ends_with('\n') || text.starts_with('\n') || text.find("\n\n\n") != std::string::npos) std::abort();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) std::abort();
        if (c == '\n' && i > 0 && text[i - 1] == ' ') std::abort();
    }
    return 0;
}
