#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The process log: one line per call on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time, no level and no prefix. Safe to call from any thread; lines never mix.
namespace base::log {

std::string FormatLine(const std::tm& local, std::string_view message);

void Print(std::string_view message);

// Writes the line, then ends the process at once with exit status 1, cleaning up nothing.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace base::log
