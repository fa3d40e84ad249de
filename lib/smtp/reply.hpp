#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace smtp {

// One server reply: its three-digit code and its text. The texts of a multi-line reply
// are joined by LF; a continuation line that does not carry the reply's code is kept
// whole, so nothing the server said is lost.
struct Reply {
    int Code = 0;
    std::string Text;
};

// A reply larger than this is refused rather than buffered without end.
inline constexpr std::size_t kMaxReplySize = 64 * 1024;

// The outcome of scanning the start of a receive buffer for one reply.
struct ReplyScan {
    // Bytes that belong to the reply (or to the malformed line that failed it);
    // 0 while more input is needed.
    std::size_t Consumed = 0;
    base::Result<smtp::Reply> Reply = smtp::Reply{};
};

// Scans `input` for one complete reply. Lines end with LF; a CR before the LF is not
// part of the line. The first line decides the reply: "short response: <line>" when it
// is shorter than four characters or has neither a space nor a hyphen in the fourth
// place, "invalid response code: <line>" when its code is not three digits of at least
// 100. Needs more input (consumed 0, no error) until the last line has arrived. Every
// error is of class Protocol.
ReplyScan ScanReply(std::string_view input);

// Succeeds when the reply carries `code`; otherwise fails with "%03d %s".
base::Status ExpectCode(const Reply& reply, int code);

// Succeeds when the reply's code lies in [low, high].
base::Status ExpectCodeRange(const Reply& reply, int low, int high);

// The error of a refused reply: the code in three digits, a space and the text; of class
// Reply, with the reply's code.
base::Error ReplyError(const Reply& reply);

}  // namespace smtp
