#include "base/platform.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <bit>
#include <cstdio>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <dirent.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#endif

namespace base::platform {

#ifdef _WIN32

std::tm LocalTime(std::time_t when) {
    std::tm local{};
    // localtime_s follows the system's time-zone setting (or TZ when set).
    if (localtime_s(&local, &when) != 0 && gmtime_s(&local, &when) != 0) local = std::tm{};
    return local;
}

long UtcOffsetSeconds(std::time_t when) {
    std::tm local{};
    if (localtime_s(&local, &when) != 0) return 0;
    // The local broken-down time read back as if it were UTC: its distance from `when`.
    return static_cast<long>(_mkgmtime(&local) - when);
}

std::optional<ProcessStats> ReadProcessStats() { return std::nullopt; }

void WriteStandardError(std::string_view bytes) {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(bytes.size() > 0x40000000 ? 0x40000000 : bytes.size());
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

void WipeBytes(char* bytes, std::size_t size) noexcept { SecureZeroMemory(bytes, size); }

namespace {

std::string utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0) return {};
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), size, nullptr,
                        nullptr);
    return bytes;
}

}  // namespace

void UseBinaryStandardStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

std::size_t UsableCpuCount() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    return static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process)));
}

std::string ProgramName() {
    // The command line's first element, split the way the C runtime splits argv.
    int count = 0;
    if (LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
        std::string first = count > 0 ? utf8(arguments[0]) : std::string();
        LocalFree(arguments);
        if (!first.empty()) return first;
    }
    // A process started with an empty command line: the path of its own executable.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) return utf8(std::wstring_view(path.data(), length));
        if (path.size() >= 32768) return {};  // longer than any Windows path
        path.resize(path.size() * 2);
    }
}

#else

std::tm LocalTime(std::time_t when) {
    std::tm local{};
    // glibc falls back to UTC itself when TZ and /etc/localtime name no zone.
    if (localtime_r(&when, &local) == nullptr && gmtime_r(&when, &local) == nullptr) local = std::tm{};
    return local;
}

long UtcOffsetSeconds(std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

namespace {

// The boot time, seconds since the epoch: the "btime" line of /proc/stat.
std::optional<double> bootTime() {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        if (line.starts_with("btime ")) return std::stod(line.substr(6));
    }
    return std::nullopt;
}

std::uint64_t countOpenFiles() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return 0;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(folder);
    return count - 1;  // the folder's own descriptor
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name, field 2, is in parentheses and may hold blanks or parentheses itself.
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(nameEnd + 1));
    // Fields 3 on: state, then numbers; utime and stime are fields 14 and 15, starttime 22, rss 24.
    std::string field;
    double utime = 0, stime = 0, started = 0, rssPages = 0;
    for (int number = 3; number <= 24 && fields >> field; ++number) {
        if (number == 14) utime = std::stod(field);
        if (number == 15) stime = std::stod(field);
        if (number == 22) started = std::stod(field);
        if (number == 24) rssPages = std::stod(field);
    }
    const auto boot = bootTime();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (!fields || !boot || ticks <= 0 || page <= 0) return std::nullopt;
    ProcessStats stats;
    stats.CpuSeconds = (utime + stime) / static_cast<double>(ticks);
    stats.ResidentBytes = static_cast<std::uint64_t>(rssPages) * static_cast<std::uint64_t>(page);
    stats.OpenFiles = countOpenFiles();
    stats.StartTime = *boot + started / static_cast<double>(ticks);
    return stats;
}

void WriteStandardError(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void WipeBytes(char* bytes, std::size_t size) noexcept { explicit_bzero(bytes, size); }

void UseBinaryStandardStreams() {}

std::size_t UsableCpuCount() {
    // A mask sized for the machine: the fixed cpu_set_t holds 1024 CPUs, and a larger
    // machine's mask does not fit it (EINVAL).
    const unsigned configured = std::thread::hardware_concurrency();
    for (std::size_t size = configured > 1024 ? configured : 1024; size <= (1u << 20); size *= 2) {
        cpu_set_t* mask = CPU_ALLOC(size);
        if (mask == nullptr) return 1;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const int got = ::sched_getaffinity(0, bytes, mask);
        const int count = got == 0 ? CPU_COUNT_S(bytes, mask) : 0;
        CPU_FREE(mask);
        if (got == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
        if (errno != EINVAL) break;
    }
    return configured > 0 ? configured : 1;
}

std::string ProgramName() {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string first;
    if (cmdline) std::getline(cmdline, first, '\0');
    return first;
}

#endif

}  // namespace base::platform
