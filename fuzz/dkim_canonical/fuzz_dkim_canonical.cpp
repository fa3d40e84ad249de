#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dkim/canonical.hpp"

namespace {

// Every CR starts a CR LF and every LF ends one, as on the wire, where a bare CR or LF
// may not stand (RFC 5321, 2.3.8). With bare ones, unfolding (which removes each CR LF once,
// as verifiers do) can join a CR and an LF into a new pair.
bool onlyLineEnds(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    }
    return true;
}

}  // namespace

// Any input is canonicalized without a crash; for text as it can stand on the wire the
// relaxed forms must be fixed points: a verifier that canonicalizes a canonical text
// again gets the same bytes. The input is split at its first NUL into a header value
// and a body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view value = input.substr(0, split);
    const std::string_view body = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const std::string field = dkim::RelaxedHeader("Subject", value);
    const std::string canonical = dkim::RelaxedBody(body);
    if (!field.starts_with("subject:") || !field.ends_with("\r\n")) std::abort();
    if (!onlyLineEnds(input)) return 0;
    const std::string again = dkim::RelaxedHeader("subject", std::string_view(field).substr(8, field.size() - 10));
    if (again != field) std::abort();

    if (!canonical.empty() && (!canonical.ends_with("\r\n") || canonical.ends_with("\r\n\r\n"))) std::abort();
    if (dkim::RelaxedBody(canonical) != canonical) std::abort();
    return 0;
}
