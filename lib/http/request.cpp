#include "http/request.hpp"

#include <algorithm>

namespace http {
namespace {

// RFC 9110 5.6.2: the characters of a token (a method, a header name).
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

// Visible ASCII: what a request target may hold (its reserved characters and escapes included).
bool isTargetChar(char c) { return c > 0x20 && c < 0x7F; }

// A header value: visible characters, blanks and obs-text; no other control.
bool isValueChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

Parsed refuse(int status, std::string_view reason) {
    Parsed parsed;
    parsed.State = Parsed::Progress::Refused;
    parsed.Status = status;
    parsed.Reason = reason;
    return parsed;
}

// The next line of `rest` without its end (CRLF or LF), or nothing while it is not whole.
// A CR anywhere but before the LF is left in the line, where the checks refuse it.
bool nextLine(std::string_view& rest, std::string_view& line) {
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return false;
    line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(lf + 1);
    return true;
}

// "GET /path HTTP/1.1": the refusal, or a request with method, target and version set.
Parsed parseRequestLine(std::string_view line) {
    const std::size_t firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) return refuse(400, "malformed request line");
    const std::string_view method = line.substr(0, firstSpace);
    std::string_view rest = line.substr(firstSpace + 1);
    const std::size_t secondSpace = rest.find(' ');
    if (!isToken(method)) return refuse(400, "malformed request line");
    // "GET /path" alone is an HTTP/0.9 request, whose answer would have no status line.
    if (secondSpace == std::string_view::npos) return refuse(400, "HTTP/0.9 is not served");
    const std::string_view target = rest.substr(0, secondSpace);
    const std::string_view version = rest.substr(secondSpace + 1);
    if (target.empty() || !std::all_of(target.begin(), target.end(), isTargetChar)) {
        return refuse(400, "malformed request line");
    }
    if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9') {
        return refuse(400, "malformed request line");
    }
    if (version[5] != '1') return refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
    if (method != "GET" && method != "HEAD") return refuse(405, "only GET and HEAD are served");
    if (target.front() != '/') return refuse(400, "the target must be a path");

    Parsed parsed;
    parsed.Request.Method = method == "GET" ? Method::Get : Method::Head;
    parsed.Request.MinorVersion = version[7] - '0';
    const std::size_t question = target.find('?');
    parsed.Request.Path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) parsed.Request.Query = std::string(target.substr(question + 1));
    return parsed;
}

}  // namespace

Parsed ParseRequest(std::string_view received) {
    std::string_view rest = received.substr(0, std::min(received.size(), kMaxHeadBytes));
    std::string_view line;
    if (!nextLine(rest, line)) {
        if (received.size() >= kMaxHeadBytes) return refuse(414, "request line too long");
        return {};
    }
    Parsed parsed = parseRequestLine(line);
    if (parsed.State == Parsed::Progress::Refused) return parsed;

    int hosts = 0;
    while (true) {
        if (!nextLine(rest, line)) {
            if (received.size() >= kMaxHeadBytes) return refuse(431, "request header fields too large");
            return Parsed{};
        }
        if (line.empty()) break;
        // A line that starts with a blank continues the one before (obsolete folding).
        if (line.front() == ' ' || line.front() == '\t') return refuse(400, "folded header line");
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            return refuse(400, "malformed header line");
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimBlanks(line.substr(colon + 1));
        if (!std::all_of(value.begin(), value.end(), isValueChar)) return refuse(400, "malformed header line");
        if (equalsIgnoreCase(name, "Host")) ++hosts;
        if (equalsIgnoreCase(name, "Transfer-Encoding") || (equalsIgnoreCase(name, "Content-Length") && value != "0")) {
            return refuse(400, "a request body is not accepted");
        }
    }
    if (parsed.Request.MinorVersion == 1 && hosts != 1) return refuse(400, "exactly one Host header is required");
    parsed.State = Parsed::Progress::Complete;
    parsed.HeadSize = static_cast<std::size_t>(rest.data() - received.data());
    return parsed;
}

std::string_view ReasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

std::string FormatResponse(const Response& response, bool head) {
    std::string out;
    out.reserve(128 + (head ? 0 : response.Body.size()));
    out.append("HTTP/1.1 ").append(std::to_string(response.Status)).append(" ");
    out.append(ReasonPhrase(response.Status)).append("\r\n");
    out.append("Content-Type: ").append(response.ContentType).append("\r\n");
    out.append("Content-Length: ").append(std::to_string(response.Body.size())).append("\r\n");
    if (!response.Allow.empty()) out.append("Allow: ").append(response.Allow).append("\r\n");
    out.append("Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    if (!head) out.append(response.Body);
    return out;
}

Response RefusalResponse(const Parsed& refused) {
    Response response;
    response.Status = refused.Status;
    response.Body = std::string(refused.Reason) + "\n";
    if (refused.Status == 405) response.Allow = "GET, HEAD";
    return response;
}

}  // namespace http
