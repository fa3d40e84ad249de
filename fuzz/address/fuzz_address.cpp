#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "mail/address.hpp"

// Any input must come back as a parsed address or an error, never a crash or a hang.
// What comes back is text that goes into headers and log lines, so it must be UTF-8,
// and an accepted address must have the local@domain shape that the sender relies on.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = mail::ParseAddress(text);
    if (!result) {
        const std::string& message = result.error().Message();
        if (message.empty() || !base::utf8::IsValid(message)) std::abort();
        return 0;
    }
    if (!base::utf8::IsValid(result->Name) || !base::utf8::IsValid(result->Address)) std::abort();
    const std::size_t at = result->Address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == result->Address.size()) std::abort();
    return 0;
}
