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

// Appends rather than returns, so that a held line is formatted straight into the batch.
void appendLine(std::string& out, const std::tm& local, std::string_view message) {
    out.reserve(out.size() + 20 + message.size() + 1);
    appendPadded(out, local.tm_year + 1900, 4);
    out.push_back('/');
    appendPadded(out, local.tm_mon + 1, 2);
    out.push_back('/');
    appendPadded(out, local.tm_mday, 2);
    out.push_back(' ');
    appendPadded(out, local.tm_hour, 2);
    out.push_back(':');
    appendPadded(out, local.tm_min, 2);
    out.push_back(':');
    appendPadded(out, local.tm_sec, 2);
    out.push_back(' ');
    out.append(message);
    out.push_back('\n');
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
    appendLine(line, local, message);
    return line;
}

void Print(std::string_view message) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm local = platform::LocalTime(now);
    if (heldLines) {
        appendLine(*heldLines, local, message);
        return;
    }
    write(FormatLine(local, message));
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
