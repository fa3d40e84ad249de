#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace rig {

struct ProcessOutput {
    int exitStatus = 0;  // the exit code, or 128 + the signal that ended the process
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string_view input{};              // fed to standard input, which is then closed
    std::vector<std::string> environment{};  // KEY=VALUE entries added to (or replacing in) ours
    std::chrono::milliseconds timeout = std::chrono::minutes(2);  // then the process is killed
};

// Runs argv[0] (searched in PATH when it has no slash) with the given arguments, passed as
// they are with no shell in between, and collects both output streams. Failing to start,
// to wait for or to finish the process in time is an error; a non-zero exit status is not.
base::Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// RunProcess, then the standard output; any exit status but 0 is an error that carries the
// command line and what the process wrote to standard error.
base::Result<std::string> RunChecked(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The command line for messages: the arguments joined by spaces.
std::string CommandLine(const std::vector<std::string>& argv);

}  // namespace rig
