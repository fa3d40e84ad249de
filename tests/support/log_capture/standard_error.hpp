#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace logcapture {

// Points standard error (the descriptor itself, since the process log writes to it past
// stdio) at a file in the temporary folder for as long as it lives, and restores it after.
// One at a time per process. The Take functions read what was written since the last of
// them.
class StandardError {
public:
    StandardError();
    ~StandardError();
    StandardError(const StandardError&) = delete;
    StandardError& operator=(const StandardError&) = delete;

    // Everything written since the last Take, as written.
    std::string Take();

    // The complete lines written since the last Take, without their line feeds; an
    // unfinished last line waits for a later call.
    std::vector<std::string> TakeLines();

    // TakeLines with the log's time stamp ("YYYY/MM/DD HH:MM:SS ") cut from each line
    // that starts with one: the log's messages as the code wrote them.
    std::vector<std::string> TakeMessages();

private:
    void readNew();

    std::filesystem::path path_;
    int saved_ = -1;
    long offset_ = 0;
    std::string pending_;
};

// Whether the line starts with the log's time stamp: "YYYY/MM/DD HH:MM:SS ", with digits
// where digits belong.
bool StartsWithTimeStamp(std::string_view line);

}  // namespace logcapture
