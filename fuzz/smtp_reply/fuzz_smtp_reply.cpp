// Feeds arbitrary server bytes to the reply scanner, as the client's read loop does: scan,
// drop what was consumed, scan again. The scanner must never claim more than it was given,
// never report a reply without consuming it, and keep every reply within its size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "smtp/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const smtp::ReplyScan scan = smtp::ScanReply(input);
        if (scan.consumed > input.size()) std::abort();
        if (scan.consumed == 0) {
            // Needing more input is only honest while no error has been decided.
            if (!scan.reply) std::abort();
            break;
        }
        if (scan.reply) {
            if (scan.reply->code < 100 || scan.reply->code > 999) std::abort();
            if (scan.reply->text.size() > smtp::kMaxReplySize) std::abort();
            (void)smtp::ExpectCodeRange(*scan.reply, 250, 259);
        }
        input.remove_prefix(scan.consumed);
    }
    return 0;
}
