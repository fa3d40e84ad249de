#include "rig/postfix.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "rig/env_file.hpp"
#include "rig/rig_dir.hpp"

namespace rig {
namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

base::Result<std::string> ReadWhole(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return base::Fail("cannot read " + path.string());
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

}  // namespace

base::Result<PostfixSettings> PostfixSettingsFromEnv(const std::map<std::string, std::string>& env) {
    PostfixSettings settings;
    for (auto [key, field] :
         {std::pair{"RIG_SMTP_HOST", &settings.host}, std::pair{"RIG_SMTP_USER", &settings.user},
          std::pair{"RIG_SMTP_PASSWORD", &settings.password}, std::pair{"RIG_MAILDIR", &settings.maildir},
          std::pair{"RIG_POSTFIX_DIR", &settings.postfixDir}, std::pair{"RIG_CA_DIR", &settings.caDir},
          std::pair{"RIG_LOG", &settings.log}}) {
        auto value = RequiredValue(env, key);
        if (!value) {
            return base::Fail(value.error());
        }
        *field = std::move(*value);
    }
    if (const auto host6 = env.find("RIG_SMTP_HOST6"); host6 != env.end()) {
        settings.host6 = host6->second;
    }
    for (auto [key, field] : {std::pair{"RIG_SUBMISSION_PORT", &settings.submissionPort},
                              std::pair{"RIG_SMTPS_PORT", &settings.smtpsPort}}) {
        auto port = PortValue(env, key);
        if (!port) {
            return base::Fail(port.error());
        }
        *field = *port;
    }
    return settings;
}

std::vector<std::string> DeliveredMessage::Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [fieldName, value] : headers) {
        if (EqualIgnoringCase(fieldName, name)) {
            values.push_back(value);
        }
    }
    return values;
}

base::Result<DeliveredMessage> ParseDeliveredMessage(std::string_view text) {
    DeliveredMessage message;
    for (;;) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            return base::Fail("no empty line after the header");
        }
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.empty()) {
            break;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            if (message.headers.empty()) {
                return base::Fail("the header starts with a continuation line");
            }
            message.headers.back().second.append(line);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return base::Fail("header line without a colon: " + std::string(line));
        }
        std::string_view value = line.substr(colon + 1);
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        message.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    message.body = std::string(text);
    return message;
}

Postfix::Postfix(PostfixSettings settings) : settings_(std::move(settings)) {}

base::Result<Postfix> Postfix::FromEnvFile(const std::string& path) {
    auto env = ReadEnvFile(path);
    if (!env) {
        return base::Fail(base::Wrap("no Postfix rig", env.error()));
    }
    auto settings = PostfixSettingsFromEnv(*env);
    if (!settings) {
        return base::Fail(base::Wrap(path, settings.error()));
    }
    return Postfix(std::move(*settings));
}

base::Result<Postfix> Postfix::FromEnvironment() {
    auto rigDir = RigDirFromEnvironment();
    if (!rigDir) {
        return base::Fail(rigDir.error());
    }
    auto postfix = FromEnvFile(*rigDir + "/postfix/postfix.env");
    if (!postfix) {
        return base::Fail(base::Error(postfix.error().Message() + " (is it running? scripts/postfix-rig.sh start " +
                                      *rigDir + "/postfix)"));
    }
    return postfix;
}

base::Result<TestCa> Postfix::Ca() const {
    return TestCa::InDirectory(settings_.caDir);
}

base::Result<std::vector<DeliveredMessage>> Postfix::DeliveredTo(std::string_view recipient) const {
    std::vector<DeliveredMessage> found;
    for (const char* sub : {"new", "cur"}) {
        const std::filesystem::path folder = std::filesystem::path(settings_.maildir) / sub;
        std::error_code error;
        if (!std::filesystem::exists(folder, error)) {
            continue;  // made by the first delivery
        }
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            auto text = ReadWhole(entry.path());
            if (!text) {
                return base::Fail(text.error());
            }
            auto message = ParseDeliveredMessage(*text);
            if (!message) {
                return base::Fail(base::Wrap(entry.path().string(), message.error()));
            }
            const auto to = message->Values("Delivered-To");
            if (std::ranges::find(to, recipient) != to.end()) {
                message->file = entry.path().string();
                found.push_back(std::move(*message));
            }
        }
        if (error) {
            return base::Fail("cannot list " + folder.string() + ": " + error.message());
        }
    }
    return found;
}

base::Result<bool> Postfix::QueueIsEmptyFor(std::string_view recipient) const {
    const std::filesystem::path queue = std::filesystem::path(settings_.postfixDir) / "queue";
    for (const char* sub : {"maildrop", "incoming", "active", "deferred", "hold", "corrupt"}) {
        std::error_code error;
        const std::filesystem::path folder = queue / sub;
        if (!std::filesystem::exists(folder, error)) {
            continue;
        }
        for (auto entry = std::filesystem::recursive_directory_iterator(folder, error);
             !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
            if (!entry->is_regular_file()) continue;
            // A queue file's records hold its recipients as text. One that is gone by now
            // was delivered or bounced: it holds nothing.
            std::ifstream file(entry->path(), std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (content.find(recipient) != std::string::npos) return false;
        }
        if (error) {
            return base::Fail("cannot list " + folder.string() + ": " + error.message());
        }
    }
    return true;
}

base::Result<std::vector<DeliveredMessage>> Postfix::AwaitDelivered(std::string_view recipient, std::size_t count,
                                                                    std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto messages = DeliveredTo(recipient);
        if (!messages) {
            return base::Fail(messages.error());
        }
        auto empty = QueueIsEmptyFor(recipient);
        if (!empty) {
            return base::Fail(empty.error());
        }
        if (*empty && messages->size() >= count) {
            return messages;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return base::Fail(std::to_string(messages->size()) + " of " + std::to_string(count) + " messages for " +
                              std::string(recipient) + " arrived" + (*empty ? "" : ", and the queue is not empty") +
                              " (Postfix's log: " + settings_.log + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace rig
