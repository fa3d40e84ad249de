#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

// Everything that differs between Linux and Windows lives behind these functions;
// platform.cpp holds both implementations. (The stop signals, which need Asio, are the one
// exception: stop_signals.hpp, in the platform target that only the programs link.)
namespace base::platform {

// The broken-down local time of the machine's zone; UTC when the zone is unknown.
std::tm LocalTime(std::time_t when);

// Writes all of `bytes` to standard error in as few system calls as the OS allows.
// Failures are ignored: there is nowhere left to report them.
void WriteStandardError(std::string_view bytes);

// Overwrites the bytes with zeros in a way the compiler may not leave out as a dead store.
void WipeBytes(char* bytes, std::size_t size) noexcept;

}  // namespace base::platform
