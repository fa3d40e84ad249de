#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rig/test_ca.hpp"

namespace rig {

// Where the rig's Postfix listens, the account Dovecot knows and the Maildir it delivers
// to, as scripts/postfix-rig.sh writes them to postfix.env.
struct PostfixSettings {
    std::string host;   // 127.0.0.1
    std::string host6;  // ::1 when Postfix listens there too, else empty
    std::uint16_t submissionPort = 0;  // STARTTLS, required before AUTH and MAIL
    std::uint16_t smtpsPort = 0;       // TLS from the first byte
    std::string user;
    std::string password;
    std::string maildir;     // every accepted message lands here, whatever its recipient
    std::string postfixDir;  // the rig's folder; the queue is under queue/
    std::string caDir;
    std::string log;
};

// PostfixSettings from the lines of postfix.env; a missing key or a bad port is an error.
base::Result<PostfixSettings> PostfixSettingsFromEnv(const std::map<std::string, std::string>& env);

// One message as Postfix stored it in the Maildir, lines ending in LF alone.
struct DeliveredMessage {
    std::string file;
    // The header fields in order: the name as written, the value after the colon without
    // the white space before it, continuation lines joined on (unfolded).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // everything after the empty line that ends the header

    // The values of every field called `name`, compared without regard to case.
    std::vector<std::string> Values(std::string_view name) const;
};

// A stored message split into its header fields and body; a text without the empty line
// that ends the header, or a header line without a colon, is an error.
base::Result<DeliveredMessage> ParseDeliveredMessage(std::string_view text);

// The private Postfix (with Dovecot SASL) that CTest's fixture starts once per run. Tests
// share it and keep apart by recipient address (see UniqueName). Copying is cheap.
class Postfix {
public:
    explicit Postfix(PostfixSettings settings);

    // The rig under $RIG_DIR/postfix. When there is none the error says how to start it:
    // a test that needs Postfix must fail without it, never skip.
    static base::Result<Postfix> FromEnvironment();
    static base::Result<Postfix> FromEnvFile(const std::string& path);

    const PostfixSettings& Settings() const { return settings_; }
    base::Result<TestCa> Ca() const;

    // Every message in the Maildir whose envelope recipient (Delivered-To) is `recipient`.
    base::Result<std::vector<DeliveredMessage>> DeliveredTo(std::string_view recipient) const;

    // True when no message for `recipient` waits anywhere in Postfix's queue: whatever it
    // accepted for it has been delivered or bounced. Other tests' messages, which share the
    // rig and may be on their way at any moment, do not count.
    base::Result<bool> QueueIsEmptyFor(std::string_view recipient) const;

    // Waits until `count` or more messages for `recipient` are in the Maildir and the
    // queue holds none for it, so that no further copy is on its way; returns all of them. Past
    // `timeout` it is an error that says what arrived.
    base::Result<std::vector<DeliveredMessage>> AwaitDelivered(std::string_view recipient, std::size_t count,
                                                               std::chrono::milliseconds timeout) const;

private:
    PostfixSettings settings_;
};

}  // namespace rig
