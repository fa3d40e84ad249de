#include "log_capture/standard_error.hpp"

#include <unistd.h>

#include <cstdlib>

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

StandardError::StandardError() : file_(std::tmpfile()), saved_(-1) {
    if (file_ == nullptr) std::abort();  // no capture, and nothing a test could check
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
}

StandardError::~StandardError() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
}

void StandardError::readNew() {
    std::fflush(stderr);
    char chunk[4096];
    for (ssize_t size; (size = ::pread(::fileno(file_), chunk, sizeof chunk, offset_)) > 0; offset_ += size) {
        pending_.append(chunk, static_cast<std::size_t>(size));
    }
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
