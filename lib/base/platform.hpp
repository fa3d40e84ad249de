#pragma once

#include <ctime>
#include <string_view>

// Everything that differs between Linux and Windows lives behind these functions;
// platform.cpp holds both implementations.
namespace base::platform {

// The broken-down local time of the machine's zone; UTC when the zone is unknown.
std::tm LocalTime(std::time_t when);

// Writes all of `bytes` to standard error in as few system calls as the OS allows.
// Failures are ignored: there is nowhere left to report them.
void WriteStandardError(std::string_view bytes);

}  // namespace base::platform
