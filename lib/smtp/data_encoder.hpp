#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace smtp {

// Turns message bytes into the text sent after DATA, in one pass over pieces that may
// be split anywhere:
// - read from the start, every CR that is not itself the second byte of a pair pairs
//   with the byte after it, and the pair passes unchanged; every other LF becomes CR LF;
// - a line (the start, and after every LF) that begins with "." gets a second ".";
// - unless the message ends a line, CR LF is added (LF alone after an open CR), then
//   the terminating ".\r\n".
class DataEncoder {
public:
    void Append(std::string_view piece, std::string& out);
    void Finish(std::string& out);

    // The exact number of bytes Append and Finish produce for `pieces`, so the output
    // can be allocated once.
    static std::size_t EncodedSize(std::span<const std::string_view> pieces);

private:
    template <class Sink>
    void encode(std::string_view piece, Sink& sink);
    template <class Sink>
    void finish(Sink& sink);

    bool atLineStart_ = true;
    bool openCR_ = false;  // the last byte was a CR whose partner has not been seen yet
};

// The whole message encoded into one buffer, the bytes copied exactly once.
std::string EncodeData(std::span<const std::string_view> pieces);

}  // namespace smtp
