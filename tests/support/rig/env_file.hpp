#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rig {

// The settings a rig script leaves in its folder: one KEY=VALUE per line, the value taken
// as it stands up to the end of the line (no quoting). Empty lines and lines starting
// with # are skipped; a line without "=" or a key given twice is an error naming its line.
base::Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view text);

// ParseEnvFile on a file's contents; a missing or unreadable file is an error naming it.
base::Result<std::map<std::string, std::string>> ReadEnvFile(const std::string& path);

}  // namespace rig
