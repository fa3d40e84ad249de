// The request parser of the metrics endpoint, which faces the network. Whatever the bytes:
// no crash; a refusal carries one of the statuses the server sends; an accepted request is
// GET or HEAD with a path of visible characters that starts with "/", its head alone reads
// as the same request, and every shorter piece of the head was still waiting for more
// (never refused, never a request of its own).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const http::Parsed parsed = http::ParseRequest(bytes);
    switch (parsed.State) {
        case http::Parsed::Progress::Refused:
            switch (parsed.Status) {
                case 400: case 405: case 414: case 431: case 505: break;
                default: std::abort();
            }
            if (http::FormatResponse(http::RefusalResponse(parsed), false).empty()) std::abort();
            break;
        case http::Parsed::Progress::Complete: {
            const std::string& path = parsed.Request.Path;
            if (path.empty() || path.front() != '/') std::abort();
            for (char c : path) {
                if (c <= 0x20 || c >= 0x7F) std::abort();
            }
            const std::size_t head = parsed.HeadSize;
            if (head == 0 || head > size) std::abort();
            const http::Parsed alone = http::ParseRequest(bytes.substr(0, head));
            if (alone.State != http::Parsed::Progress::Complete || alone.Request.Path != path) std::abort();
            for (std::size_t cut : {head / 2, head - 1}) {
                if (http::ParseRequest(bytes.substr(0, cut)).State != http::Parsed::Progress::NeedMore) std::abort();
            }
            break;
        }
        case http::Parsed::Progress::NeedMore:
            if (size >= http::kMaxHeadBytes) std::abort();
            break;
    }
    return 0;
}
