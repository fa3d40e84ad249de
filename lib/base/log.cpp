#include "base/log.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/platform.hpp"

namespace base::log {
namespace {

std::mutex& processLock() {
    static std::mutex lock;
    return lock;
}

void appendPadded(std::string& out, int value, std::size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
}

// The calling thread's batch, if it made one.
thread_local std::string* heldLines = nullptr;

void write(std::string_view lines) {
    std::lock_guard guard(processLock());
    platform::WriteStandardError(lines);
}

}  // namespace

std::string FormatLine(const std::tm& local, std::string_view message) {
    std::string line;
    line.reserve(20 + message.size() + 1);
    appendPadded(line, local.tm_year + 1900, 4);
    line.push_back('/');
    appendPadded(line, local.tm_mon + 1, 2);
    line.push_back('/');
    appendPadded(line, local.tm_mday, 2);
    line.push_back(' ');
    appendPadded(line, local.tm_hour, 2);
    line.push_back(':');
    appendPadded(line, local.tm_min, 2);
    line.push_back(':');
    appendPadded(line, local.tm_sec, 2);
    line.push_back(' ');
    line.append(message);
    line.push_back('\n');
    return line;
}

void Print(std::string_view message) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::string line = FormatLine(platform::LocalTime(now), message);
    if (heldLines) {
        heldLines->append(line);
        return;
    }
    write(line);
}

void Fatal(std::string_view message) {
    Print(message);
    if (heldLines) write(*heldLines);
    std::_Exit(1);
}

LineBatch::LineBatch() { heldLines = &held_; }

LineBatch::~LineBatch() {
    Flush();
    heldLines = nullptr;
}

void LineBatch::Flush() {
    if (held_.empty()) return;
    write(held_);
    held_.clear();
}

}  // namespace base::log
