#include "rig/env_file.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/quote.hpp"

namespace rig {

base::Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view text) {
    std::map<std::string, std::string> settings;
    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return base::Fail("line " + std::to_string(lineNumber) + " is not KEY=VALUE: " + base::Quote(line));
        }
        const std::string key(line.substr(0, equals));
        if (!settings.emplace(key, std::string(line.substr(equals + 1))).second) {
            return base::Fail("line " + std::to_string(lineNumber) + " sets " + key + " again");
        }
    }
    return settings;
}

base::Result<std::map<std::string, std::string>> ReadEnvFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return base::Fail("cannot read " + path);
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    auto settings = ParseEnvFile(contents.str());
    if (!settings) {
        return base::Fail(base::Wrap(path, settings.error()));
    }
    return settings;
}

base::Result<std::string> RequiredValue(const std::map<std::string, std::string>& env, const std::string& key) {
    const auto found = env.find(key);
    if (found == env.end() || found->second.empty()) {
        return base::Fail(key + " is missing");
    }
    return found->second;
}

base::Result<std::uint16_t> PortValue(const std::map<std::string, std::string>& env, const std::string& key) {
    auto text = RequiredValue(env, key);
    if (!text) {
        return base::Fail(text.error());
    }
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
    if (error != std::errc{} || end != text->data() + text->size() || port == 0) {
        return base::Fail(key + " is not a port: " + *text);
    }
    return port;
}

}  // namespace rig
