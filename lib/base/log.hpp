#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// The process log: one line per call on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time, no level and no prefix; or, in the JSON format, one JSON object per line.
// Safe to call from any thread; lines never mix.
namespace base::log {

enum class Format { Text, Json };

// Chosen once at start; Text until then.
void SetFormat(Format format);

// What a line is about, beside its text; shown in the JSON format only. Empty views and
// an empty worker are left out.
struct Fields {
    std::optional<std::int64_t> Worker = {};
    std::string_view To = {};       // the request's recipient as sent; shown cut (base::CutRequestText)
    std::string_view Outcome = {};  // "sent", "failed", "rejected", "requeued"
    std::string_view Error = {};    // the error's text
};

std::string FormatLine(const std::tm& local, std::string_view message);

// {"time":"2026-12-16T09:30:00.250+01:00","msg":"...",...fields}, ending in one line feed.
// `local` is the time in the zone `utcOffsetSeconds` east of UTC. Texts are JSON-escaped;
// bytes that are not valid UTF-8 become U+FFFD.
std::string FormatJsonLine(const std::tm& local, int milliseconds, long utcOffsetSeconds, std::string_view message,
                           const Fields& fields);

void Print(std::string_view message);
void Print(std::string_view message, const Fields& fields);

// Writes the line (after any the calling thread holds), then ends the process at once with
// exit status 1, cleaning up nothing.
[[noreturn]] void Fatal(std::string_view message);

// While one exists, the lines the creating thread prints are held and go out together, in
// one write, at the next Flush, and at the latest when it ends. An event loop flushes after
// every handler it runs: the lines one handler prints then cost one write, and none waits
// longer than that handler. Other threads print as usual. At most one per thread.
class LineBatch {
public:
    LineBatch();
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

    void Flush();

private:
    std::string held_;
};

}  // namespace base::log
