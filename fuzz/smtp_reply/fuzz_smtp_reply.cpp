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
        if (scan.Consumed > input.size()) std::abort();
        if (scan.Consumed == 0) {
            // Needing more input is only honest while no error has been decided.
            if (!scan.Reply) std::abort();
            break;
        }
        if (scan.Reply) {
            if (scan.Reply->Code < 100 || scan.Reply->Code > 999) std::abort();
            if (scan.Reply->Text.size() > smtp::kMaxReplySize) std::abort();
            (void)smtp::ExpectCodeRange(*scan.Reply, 250, 259);
        }
        input.remove_prefix(scan.Consumed);
    }
    return 0;
}
