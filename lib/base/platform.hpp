#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Everything that differs between Linux and Windows lives behind these functions;
// platform.cpp holds both implementations. (The stop signals, which need Asio, are the one
// exception: stop_signals.hpp, in the platform target that only the programs link.)
namespace base::platform {

// The broken-down local time of the machine's zone; UTC when the zone is unknown.
std::tm LocalTime(std::time_t when);

// The machine zone's offset from UTC at `when`, in seconds east (3600 for UTC+01:00).
long UtcOffsetSeconds(std::time_t when);

// What the operating system counts for the running process.
struct ProcessStats {
    double CpuSeconds = 0;         // user and system time
    std::uint64_t ResidentBytes = 0;
    std::uint64_t OpenFiles = 0;   // open file descriptors
    double StartTime = 0;          // seconds since the Unix epoch
};

// Nothing where the system does not tell (Windows, or /proc not mounted).
std::optional<ProcessStats> ReadProcessStats();

// Writes all of `bytes` to standard error in as few system calls as the OS allows.
// Failures are ignored: there is nowhere left to report them.
void WriteStandardError(std::string_view bytes);

// Overwrites the bytes with zeros in a way the compiler may not leave out as a dead store.
void WipeBytes(char* bytes, std::size_t size) noexcept;

// Makes standard input and output carry bytes unchanged. Windows' C runtime opens them in
// text mode, which writes "\n" as "\r\n" and ends input at a Ctrl+Z; Linux has no such mode.
void UseBinaryStandardStreams();

// The number of CPUs the process may run on: the CPUs of its affinity mask, so that a
// container's or taskset's limit counts, not every CPU of the machine. On Linux the mask
// is the calling thread's (at start, the process's); on Windows the process's, within its
// processor group. At least 1.
std::size_t UsableCpuCount();

// The first element of the process's argument list: the program name as it was invoked,
// in UTF-8. Empty when the system keeps no record of it.
std::string ProgramName();

}  // namespace base::platform
