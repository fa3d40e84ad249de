#include "log_capture/standard_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

// Windows opens files in text mode unless told otherwise; elsewhere there is no such mode.
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace logcapture {
bool StartsWithTimeStamp(std::string_view line) {
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
}

namespace {

// A new file in the temporary folder, for this process alone; its name comes back in path.
int createFile(std::filesystem::path& path) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = std::filesystem::temp_directory_path() / ("log-capture-" + std::to_string(random()) + ".txt");
        const int descriptor = ::open(path.string().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0600);
        if (descriptor >= 0) return descriptor;
    }
    std::abort();  // no capture, and nothing a test could check
}

}  // namespace

StandardError::StandardError() {
    const int descriptor = createFile(path_);
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(descriptor, STDERR_FILENO);
    ::close(descriptor);
}

StandardError::~StandardError() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

// Read through a handle of its own, so that the offset standard error writes at stays
// where the writes left it.
void StandardError::readNew() {
    std::fflush(stderr);
    std::ifstream file(path_, std::ios::binary);
    file.seekg(offset_);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    offset_ += static_cast<long>(text.size());
    pending_ += text;
}

std::string StandardError::Take() {
    readNew();
    std::string text;
    text.swap(pending_);
    return text;
}

std::vector<std::string> StandardError::TakeLines() {
    readNew();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1) {
        lines.push_back(pending_.substr(start, lf - start));
    }
    pending_.erase(0, start);
    return lines;
}

std::vector<std::string> StandardError::TakeMessages() {
    std::vector<std::string> lines = TakeLines();
    constexpr std::size_t kTimeStampSize = std::string_view("YYYY/MM/DD HH:MM:SS ").size();
    for (std::string& line : lines) {
        if (StartsWithTimeStamp(line)) line.erase(0, kTimeStampSize);
    }
    return lines;
}

}  // namespace logcapture
