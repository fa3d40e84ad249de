#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Escapers for the two places a value may land in a document. A writer puts the escaped
// value at `out` and returns the end of what it wrote, never more than
// EscapedSizeBound(value) bytes; an append does the same at the end of a string.
namespace html {

// The reference that replaces a URL whose scheme is not allowed, so the link leads nowhere.
inline constexpr std::string_view kRejectedUrl = "#unsafe-url";

// The most bytes any escaper writes for one byte of input.
inline constexpr std::size_t kMaxEscapedBytesPerByte = 5;

constexpr std::size_t EscapedSizeBound(std::string_view value) {
    const std::size_t scaled = value.size() * kMaxEscapedBytesPerByte;
    return scaled > kRejectedUrl.size() ? scaled : kRejectedUrl.size();
}

// Text between tags: NUL becomes U+FFFD and " & ' + < > become character references.
// Every other byte, non-ASCII and control bytes included, is written as it is.
char* WriteEscapedText(char* out, std::string_view text);
void AppendEscapedText(std::string& out, std::string_view text);

// True when `url` has no scheme (no colon, or a slash before the first colon) or its
// scheme is http, https or mailto in any letter case. Nothing is trimmed first.
bool HasSafeScheme(std::string_view url);

// The whole value of a quoted attribute that takes a URL: a value with an unsafe scheme
// becomes kRejectedUrl; bytes outside the unreserved and reserved sets and a '%' that
// does not start an escape are percent-encoded in lower-case hex, existing escapes are
// kept; then '&' and '+' become character references.
char* WriteEscapedUrlAttribute(char* out, std::string_view url);
void AppendEscapedUrlAttribute(std::string& out, std::string_view url);

}  // namespace html
