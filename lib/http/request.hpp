#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The request side of the small HTTP/1.x server behind the metrics and health endpoints: a
// pure parser over the bytes received so far, and the response text. Only what a probe or
// a scraper sends is accepted: GET or HEAD, an origin-form target, HTTP/1.0 or 1.1, no body.
namespace http {

// The request line and the header lines together, their line ends included.
inline constexpr std::size_t kMaxHeadBytes = 8192;

enum class Method { Get, Head };

struct Request {
    http::Method Method = http::Method::Get;
    std::string Path;   // the target without its query
    std::string Query;  // after "?", without it
    int MinorVersion = 1;
};

// What the bytes received so far amount to: not yet a whole head, a request, or a refusal
// with the status to answer (and close) with.
struct Parsed {
    enum class Progress { NeedMore, Complete, Refused };
    Progress State = Progress::NeedMore;
    http::Request Request;    // when Complete
    std::size_t HeadSize = 0; // when Complete: the bytes of the head, its empty line included
    int Status = 0;           // when Refused: 400, 405, 414, 431 or 505
    std::string_view Reason;  // when Refused: why, for the response body
};

// Parses the head of one request from the start of `received`. Line ends may be CRLF or a
// bare LF. A head not ended within kMaxHeadBytes is refused (414 while the request line
// is still open, 431 after it); a malformed line is refused as soon as it is whole, so
// garbage is answered without waiting for more of it. A line without a version (HTTP/0.9)
// is refused with 400, a version other than 1.x with 505, a method other than GET and HEAD
// with 405. HTTP/1.1 needs exactly one Host line; a body (Content-Length other than 0, or
// Transfer-Encoding) is refused with 400.
Parsed ParseRequest(std::string_view received);

struct Response {
    int Status = 200;
    std::string ContentType = "text/plain; charset=utf-8";
    std::string Body;
    std::string Allow;  // the Allow header's value, for a 405
};

// The reason phrase of the statuses this server sends.
std::string_view ReasonPhrase(int status);

// The whole response, status line to body, with Content-Length and "Connection: close":
// every connection carries one request. For HEAD the body is left out and the length kept.
std::string FormatResponse(const Response& response, bool head);

// The response to a refused request: its status and reason, and Allow for a 405.
Response RefusalResponse(const Parsed& refused);

}  // namespace http
