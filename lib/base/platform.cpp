#include "base/platform.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <string.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace base::platform {

#ifdef _WIN32

std::tm LocalTime(std::time_t when) {
    std::tm local{};
    // localtime_s follows the system's time-zone setting (or TZ when set).
    if (localtime_s(&local, &when) != 0 && gmtime_s(&local, &when) != 0) local = std::tm{};
    return local;
}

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

#else

std::tm LocalTime(std::time_t when) {
    std::tm local{};
    // glibc falls back to UTC itself when TZ and /etc/localtime name no zone.
    if (localtime_r(&when, &local) == nullptr && gmtime_r(&when, &local) == nullptr) local = std::tm{};
    return local;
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

#endif

}  // namespace base::platform
