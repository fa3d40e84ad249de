#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Escapers for the two places a value may land in a document. Each has a size function
// that gives the exact number of bytes the append function writes, so a renderer can
// reserve its buffer once.
namespace html {

// The reference that replaces a URL whose scheme is not allowed, so the link leads nowhere.
inline constexpr std::string_view kRejectedUrl = "#unsafe-url";

// Text between tags: NUL becomes U+FFFD and " & ' + < > become character references.
// Every other byte, non-ASCII and control bytes included, is written as it is.
void AppendEscapedText(std::string& out, std::string_view text);
std::size_t EscapedTextSize(std::string_view text);

// True when `url` has no scheme (no colon, or a slash before the first colon) or its
// scheme is http, https or mailto in any letter case. Nothing is trimmed first.
bool HasSafeScheme(std::string_view url);

// The whole value of a quoted attribute that takes a URL: a value with an unsafe scheme
// becomes kRejectedUrl; bytes outside the unreserved and reserved sets and a '%' that
// does not start an escape are percent-encoded in lower-case hex, existing escapes are
// kept; then '&' and '+' become character references.
void AppendEscapedUrlAttribute(std::string& out, std::string_view url);
std::size_t EscapedUrlAttributeSize(std::string_view url);

}  // namespace html
