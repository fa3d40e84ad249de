#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace email {

inline constexpr std::size_t kHeaderLineCount = 5;

// The header block of an HTML message: From, To, Subject, MIME-Version and Content-Type,
// each "Name: value" CR LF, values unchanged, then the empty line that ends the block.
// The lines are a rotation of that order starting at line `firstLine` (taken modulo
// kHeaderLineCount), so no reader can come to depend on one fixed order.
std::string HeaderBlock(std::string_view from, std::string_view to, std::string_view subject,
                        std::size_t firstLine);

// A line to start the rotation at, chosen at random per message.
std::size_t RandomFirstHeaderLine();

}  // namespace email
