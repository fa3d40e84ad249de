#include "smtp/reply.hpp"

#include <optional>

namespace smtp {
namespace {

struct Line {
    std::string_view text;  // without the line end
    std::size_t size;       // with the line end
};

std::optional<Line> nextLine(std::string_view input) {
    const std::size_t lf = input.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view text = input.substr(0, lf);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return Line{text, lf + 1};
}

struct CodeLine {
    int code = 0;
    bool continued = false;
    std::string_view message;
};

bool hasSeparator(std::string_view line) {
    return line.size() >= 4 && (line[3] == ' ' || line[3] == '-');
}

std::optional<int> threeDigitCode(std::string_view line) {
    int code = 0;
    for (char c : line.substr(0, 3)) {
        if (c < '0' || c > '9') return std::nullopt;
        code = code * 10 + (c - '0');
    }
    if (code < 100) return std::nullopt;
    return code;
}

base::Error malformed(std::string text) { return base::Error(std::move(text), base::ErrorClass::Protocol); }

base::Result<CodeLine> parseCodeLine(std::string_view line) {
    if (!hasSeparator(line)) return base::Fail(malformed("short response: " + std::string(line)));
    const auto code = threeDigitCode(line);
    if (!code) return base::Fail(malformed("invalid response code: " + std::string(line)));
    return CodeLine{*code, line[3] == '-', line.substr(4)};
}

ReplyScan needMore() { return ReplyScan{}; }

ReplyScan tooLong() {
    return ReplyScan{kMaxReplySize,
                     base::Fail(malformed("smtp: reply longer than " + std::to_string(kMaxReplySize) + " bytes"))};
}

}  // namespace

ReplyScan ScanReply(std::string_view input) {
    const auto first = nextLine(input);
    if (!first) return input.size() >= kMaxReplySize ? tooLong() : needMore();
    if (first->size > kMaxReplySize) return tooLong();
    auto head = parseCodeLine(first->text);
    if (!head) return ReplyScan{first->size, base::Fail(head.error())};

    Reply reply{head->code, std::string(head->message)};
    std::size_t consumed = first->size;
    bool continued = head->continued;
    while (continued) {
        const auto line = nextLine(input.substr(consumed));
        if (!line) return input.size() >= kMaxReplySize ? tooLong() : needMore();
        consumed += line->size;
        if (consumed > kMaxReplySize) return tooLong();
        reply.Text.push_back('\n');
        const auto next = parseCodeLine(line->text);
        if (!next || next->code != reply.Code) {
            // A stray line inside a multi-line reply does not end it; keep it verbatim.
            reply.Text.append(line->text);
            continue;
        }
        reply.Text.append(next->message);
        continued = next->continued;
    }
    return ReplyScan{consumed, std::move(reply)};
}

base::Error ReplyError(const Reply& reply) {
    std::string text;
    if (reply.Code < 100) text.push_back('0');
    if (reply.Code < 10) text.push_back('0');
    text.append(std::to_string(reply.Code)).push_back(' ');
    text.append(reply.Text);
    return base::Error(std::move(text), base::ErrorClass::Reply, reply.Code);
}

base::Status ExpectCode(const Reply& reply, int code) { return ExpectCodeRange(reply, code, code); }

base::Status ExpectCodeRange(const Reply& reply, int low, int high) {
    if (reply.Code < low || reply.Code > high) return base::Fail(ReplyError(reply));
    return {};
}

}  // namespace smtp
