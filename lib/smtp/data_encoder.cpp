#include "smtp/data_encoder.hpp"

#include <cstring>

namespace smtp {
namespace {

struct StringSink {
    std::string& out;
    void Put(char c) { out.push_back(c); }
    void Put(std::string_view bytes) { out.append(bytes); }
};

struct CountingSink {
    std::size_t size = 0;
    void Put(char) { ++size; }
    void Put(std::string_view bytes) { size += bytes.size(); }
};

// Finds the next CR and LF of one piece; each search resumes where the last one ended,
// so a piece is scanned once however its line ends are mixed.
class LineByteFinder {
public:
    explicit LineByteFinder(std::string_view piece)
        : piece_(piece), cr_(find('\r', 0)), lf_(find('\n', 0)) {}

    // Position of the next CR or LF at or after `from`, or the size when there is none.
    std::size_t Next(std::size_t from) {
        if (cr_ < from) cr_ = find('\r', from);
        if (lf_ < from) lf_ = find('\n', from);
        return cr_ < lf_ ? cr_ : lf_;
    }

private:
    std::size_t find(char c, std::size_t from) const {
        if (from >= piece_.size()) return piece_.size();
        const void* hit = std::memchr(piece_.data() + from, c, piece_.size() - from);
        return hit ? static_cast<const char*>(hit) - piece_.data() : piece_.size();
    }

    std::string_view piece_;
    std::size_t cr_;
    std::size_t lf_;
};

}  // namespace

// The bytes that pass unchanged (most of a message: whole lines that end in CR LF) are
// put as one run, broken only where a dot is doubled or a bare LF gains its CR.
template <class Sink>
void DataEncoder::encode(std::string_view piece, Sink& sink) {
    LineByteFinder finder(piece);
    std::size_t run = 0;  // where the bytes not yet put begin
    std::size_t i = 0;
    while (i < piece.size()) {
        if (openCR_) {
            // The CR's partner passes unchanged, whatever it is.
            openCR_ = false;
            atLineStart_ = piece[i] == '\n';
            ++i;
            continue;
        }
        if (atLineStart_) {
            atLineStart_ = false;
            if (piece[i] == '.') {
                sink.Put(piece.substr(run, i - run));
                sink.Put('.');
                run = i;
            }
        }
        const std::size_t stop = finder.Next(i);
        if (stop == piece.size()) break;
        i = stop + 1;
        if (piece[stop] == '\r') {
            openCR_ = true;
        } else {
            sink.Put(piece.substr(run, stop - run));
            sink.Put(std::string_view("\r\n"));
            run = i;
            atLineStart_ = true;
        }
    }
    sink.Put(piece.substr(run));
}

template <class Sink>
void DataEncoder::finish(Sink& sink) {
    if (openCR_) {
        sink.Put('\n');
    } else if (!atLineStart_) {
        sink.Put(std::string_view("\r\n"));
    }
    sink.Put(std::string_view(".\r\n"));
    atLineStart_ = true;
    openCR_ = false;
}

void DataEncoder::Append(std::string_view piece, std::string& out) {
    StringSink sink{out};
    encode(piece, sink);
}

void DataEncoder::Finish(std::string& out) {
    StringSink sink{out};
    finish(sink);
}

std::size_t DataEncoder::EncodedSize(std::span<const std::string_view> pieces) {
    DataEncoder counter;
    CountingSink sink;
    for (std::string_view piece : pieces) counter.encode(piece, sink);
    counter.finish(sink);
    return sink.size;
}

std::string EncodeData(std::span<const std::string_view> pieces) {
    std::string out;
    out.reserve(DataEncoder::EncodedSize(pieces));
    DataEncoder encoder;
    for (std::string_view piece : pieces) encoder.Append(piece, out);
    encoder.Finish(out);
    return out;
}

}  // namespace smtp
