/*
 * Turns a message into one text or JSON line and puts it on standard error. Print reads the clock,
 * then formats into the calling thread's batch if it has one, or into a local string that it
 * writes at once. A LineBatch lends its string to its thread through a thread-local pointer, so
 * adding to a batch needs no lock; the process-wide mutex is held only around the write itself.
 */
#include "base/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/platform.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace base::log {
namespace {

// Built on first use, so a line logged during another file's static initialisation still finds a
// constructed mutex.
std::mutex& processLock() {
    static std::mutex lock;
    return lock;
}

// Pads but never cuts: 7 at width 2 gives "07", 12345 at width 4 stays whole. Values must not be
// negative, as the zeros would go before the sign.
void appendPadded(std::string& out, int value, std::size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
}

// "YYYY<d>MM<d>DD<t>hh:mm:ss": the text line's date has d '/' and t ' ', RFC 3339's '-' and 'T'.
void appendDateTime(std::string& out, const std::tm& local, char dateSeparator, char timeSeparator) {
    // std::tm counts years from 1900 and months from 0, hence the two additions.
    appendPadded(out, local.tm_year + 1900, 4);
    out.push_back(dateSeparator);
    appendPadded(out, local.tm_mon + 1, 2);
    out.push_back(dateSeparator);
    appendPadded(out, local.tm_mday, 2);
    out.push_back(timeSeparator);
    appendPadded(out, local.tm_hour, 2);
    out.push_back(':');
    appendPadded(out, local.tm_min, 2);
    out.push_back(':');
    appendPadded(out, local.tm_sec, 2);
}

// Appends rather than returns, so that a held line is formatted straight into the batch.
void appendLine(std::string& out, const std::tm& local, std::string_view message) {
    // 19 bytes of date and time plus a blank make the 20; the last 1 is the line feed.
    out.reserve(out.size() + 20 + message.size() + 1);
    appendDateTime(out, local, '/', ' ');
    out.push_back(' ');
    out.append(message);
    out.push_back('\n');
}

// Relaxed order is enough: the value stands alone and publishes no other data.
std::atomic<Format> chosenFormat{Format::Text};

// A JSON string, quotes included: controls as \uXXXX (or their short forms), invalid UTF-8
// as U+FFFD.
void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.front());
        if (byte >= 0x80) {
            const utf8::Decoded decoded = utf8::DecodeCodePoint(text);
            // A real U+FFFD in the text decodes to the same code point but takes three bytes, so
            // the size tells it from a bad byte.
            if (decoded.CodePoint == utf8::kReplacement && decoded.Size == 1) {
                utf8::AppendCodePoint(out, utf8::kReplacement);
            } else {
                out.append(text.substr(0, decoded.Size));
            }
            text.remove_prefix(decoded.Size);
            continue;
        }
        text.remove_prefix(1);
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0xF]);
                } else {
                    out.push_back(static_cast<char>(byte));
                }
        }
    }
    out.push_back('"');
}

void appendJsonLine(std::string& out, const std::tm& local, int milliseconds, long utcOffsetSeconds,
                    std::string_view message, const Fields& fields) {
    out.reserve(out.size() + 64 + message.size());
    out.append("{\"time\":\"");
    appendDateTime(out, local, '-', 'T');
    out.push_back('.');
    appendPadded(out, milliseconds, 3);
    // The sign is written separately, so the division works on the magnitude: -12600 seconds is
    // 210 minutes, shown as -03:30.
    const long offsetMinutes = (utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds) / 60;
    out.push_back(utcOffsetSeconds < 0 ? '-' : '+');
    appendPadded(out, static_cast<int>(offsetMinutes / 60), 2);
    out.push_back(':');
    appendPadded(out, static_cast<int>(offsetMinutes % 60), 2);
    out.append("\",\"msg\":");
    appendJsonString(out, message);
    if (fields.Worker) out.append(",\"worker\":").append(std::to_string(*fields.Worker));
    // Must outlive the array below, which holds only a view of it. It is cut but not escaped, so
    // appendJsonString escapes it exactly once.
    const std::string to = CutRequestText(fields.To);
    const std::pair<std::string_view, std::string_view> texts[] = {
        {"to", to}, {"outcome", fields.Outcome}, {"error", fields.Error}};
    for (const auto& [name, value] : texts) {
        if (value.empty()) continue;
        out.append(",\"").append(name).append("\":");
        appendJsonString(out, value);
    }
    out.append("}\n");
}

// The calling thread's batch, if it made one.
thread_local std::string* heldLines = nullptr;

void write(std::string_view lines) {
    // Held for the whole call, because a partial write makes WriteStandardError loop and another
    // thread's bytes could otherwise land in between.
    std::lock_guard guard(processLock());
    platform::WriteStandardError(lines);
}

}  // namespace

std::string FormatLine(const std::tm& local, std::string_view message) {
    std::string line;
    appendLine(line, local, message);
    return line;
}

void SetFormat(Format format) { chosenFormat.store(format, std::memory_order_relaxed); }

std::string FormatJsonLine(const std::tm& local, int milliseconds, long utcOffsetSeconds, std::string_view message,
                           const Fields& fields) {
    std::string line;
    appendJsonLine(line, local, milliseconds, utcOffsetSeconds, message, fields);
    return line;
}

void Print(std::string_view message) { Print(message, Fields{}); }

void Print(std::string_view message, const Fields& fields) {
    // Read once, so that the seconds and the milliseconds below belong to the same instant.
    const auto clock = std::chrono::system_clock::now();
    const std::time_t now = std::chrono::system_clock::to_time_t(clock);
    const std::tm local = platform::LocalTime(now);
    std::string single;
    std::string& out = heldLines ? *heldLines : single;
    if (chosenFormat.load(std::memory_order_relaxed) == Format::Json) {
        const auto sinceSecond = clock - std::chrono::system_clock::from_time_t(now);
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceSecond).count();
        appendJsonLine(out, local, static_cast<int>(milliseconds), platform::UtcOffsetSeconds(now), message, fields);
    } else {
        appendLine(out, local, message);
    }
    if (!heldLines) write(single);
}

void Fatal(std::string_view message) {
    Print(message);
    // Print has only added the line to the batch here, and _Exit runs no destructors, so the batch
    // must be written now.
    if (heldLines) write(*heldLines);
    std::_Exit(1);
}

// The pointer stays good because a LineBatch can be neither copied nor moved. It belongs to this
// thread, so the object must also end on it.
LineBatch::LineBatch() { heldLines = &held_; }

LineBatch::~LineBatch() {
    Flush();
    // Later lines of this thread then go straight out instead of into a destroyed string.
    heldLines = nullptr;
}

void LineBatch::Flush() {
    if (held_.empty()) return;
    write(held_);
    held_.clear();
}

}  // namespace base::log
