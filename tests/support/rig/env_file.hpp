#pragma once

#include <cstdint>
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

// The value of `key`; a missing or empty one is the error "KEY is missing".
base::Result<std::string> RequiredValue(const std::map<std::string, std::string>& env, const std::string& key);

// The value of `key` as a port, 1 to 65535; otherwise "KEY is not a port: VALUE".
base::Result<std::uint16_t> PortValue(const std::map<std::string, std::string>& env, const std::string& key);

}  // namespace rig
