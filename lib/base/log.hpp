#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The process log: one line per call on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time, no level and no prefix. Safe to call from any thread; lines never mix.
namespace base::log {

std::string FormatLine(const std::tm& local, std::string_view message);

void Print(std::string_view message);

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
