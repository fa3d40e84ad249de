#include "rig/peer.hpp"

#include <charconv>

#include "base/quote.hpp"
#include "rig/env_file.hpp"
#include "rig/process.hpp"

namespace rig {
namespace {

base::Result<std::uint64_t> Count(const std::map<std::string, std::string>& reply, const std::string& key) {
    const auto found = reply.find(key);
    if (found == reply.end()) {
        return base::Fail("amqp peer: reply has no " + key);
    }
    std::uint64_t value = 0;
    const std::string& text = found->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return base::Fail("amqp peer: " + key + " is not a number: " + text);
    }
    return value;
}

std::string Value(const std::map<std::string, std::string>& reply, const std::string& key) {
    const auto found = reply.find(key);
    return found == reply.end() ? std::string() : found->second;
}

// The reply of `get`: KEY=VALUE lines, an empty line, then the body as it was.
base::Result<ReceivedMessage> ParseMessageFields(const std::map<std::string, std::string>& fields,
                                                std::string body) {
    auto deliveryMode = Count(fields, "delivery_mode");
    if (!deliveryMode) {
        return base::Fail(deliveryMode.error());
    }
    ReceivedMessage message{
        .body = std::move(body),
        .redelivered = Value(fields, "redelivered") == "1",
        .exchange = Value(fields, "exchange"),
        .routingKey = Value(fields, "routing_key"),
        .contentType = Value(fields, "content_type"),
        .deliveryMode = static_cast<int>(*deliveryMode),
        .headers = {},
    };
    constexpr std::string_view kHeader = "header.";
    for (const auto& [key, value] : fields) {
        if (key.starts_with(kHeader)) {
            message.headers.emplace(key.substr(kHeader.size()), value);
        }
    }
    return message;
}

base::Result<std::optional<ReceivedMessage>> ParseGetReply(std::string_view reply) {
    const auto split = reply.find("\n\n");
    if (split == std::string_view::npos) {
        return base::Fail("amqp peer get: reply without a body separator");
    }
    auto fields = ParseEnvFile(reply.substr(0, split));
    if (!fields) {
        return base::Fail(base::Wrap("amqp peer get", fields.error()));
    }
    if (Value(*fields, "found") != "1") {
        return std::nullopt;
    }
    auto message = ParseMessageFields(*fields, std::string(reply.substr(split + 2)));
    if (!message) {
        return base::Fail(message.error());
    }
    return std::optional<ReceivedMessage>(std::move(*message));
}

}  // namespace

Peer::Peer(Broker broker, std::string vhost, PeerOptions options)
    : broker_(std::move(broker)), vhost_(std::move(vhost)), options_(std::move(options)) {}

base::Result<std::string> Peer::run(std::string_view command, std::vector<std::string> options,
                                    std::string_view input) const {
    const bool tls = options_.transport == Transport::Tls;
    std::vector<std::string> argv{RIG_PYTHON, RIG_AMQP_PEER};
    if (tls) {
        auto ca = broker_.Ca();
        if (!ca) {
            return base::Fail(ca.error());
        }
        argv.insert(argv.end(), {"--ca", ca->caCert});
        if (!options_.clientCert.empty()) {
            argv.insert(argv.end(), {"--cert", options_.clientCert, "--key", options_.clientKey});
        }
    }
    argv.emplace_back(command);
    argv.insert(argv.end(), options.begin(), options.end());
    // The URL holds the password: it travels in the environment, off the command line that
    // process listings and our error texts show.
    const std::string url = tls ? broker_.AmqpsUrl(options_.user, options_.password, vhost_)
                                : broker_.AmqpUrl(options_.user, options_.password, vhost_);
    auto output = RunChecked(argv, {.input = input, .environment = {"AMQP_PEER_URL=" + url}});
    if (!output) {
        return base::Fail(base::Wrap("amqp peer on vhost " + base::Quote(vhost_), output.error()));
    }
    return output;
}

base::Status Peer::Publish(std::string_view queue, std::string_view body, const Publishing& publishing) const {
    std::vector<std::string> options{"--queue", std::string(queue), "--exchange", publishing.exchange};
    if (!publishing.contentType.empty()) {
        options.insert(options.end(), {"--content-type", publishing.contentType});
    }
    if (!publishing.messageId.empty()) {
        options.insert(options.end(), {"--message-id", publishing.messageId});
    }
    if (publishing.persistent) {
        options.emplace_back("--persistent");
    }
    for (const auto& [key, value] : publishing.headers) {
        options.insert(options.end(), {"--header", key + "=" + value});
    }
    auto published = run("publish", std::move(options), body);
    if (!published) {
        return base::Fail(published.error());
    }
    return {};
}

base::Status Peer::PublishEach(std::string_view queue, const std::vector<std::string>& bodies,
                              const Publishing& publishing) const {
    std::vector<std::string> options{"--queue", std::string(queue), "--exchange", publishing.exchange, "--lines"};
    if (!publishing.contentType.empty()) {
        options.insert(options.end(), {"--content-type", publishing.contentType});
    }
    if (publishing.persistent) {
        options.emplace_back("--persistent");
    }
    std::string input;
    for (const std::string& body : bodies) {
        if (body.empty() || body.find('\n') != std::string::npos) {
            return base::Fail("amqp peer publish --lines: a body is empty or holds a line feed");
        }
        input.append(body).append("\n");
    }
    auto published = run("publish", std::move(options), input);
    if (!published) {
        return base::Fail(published.error());
    }
    return {};
}

base::Result<std::vector<ReceivedMessage>> Peer::Browse(std::string_view queue) const {
    auto reply = run("browse", {"--queue", std::string(queue)});
    if (!reply) {
        return base::Fail(reply.error());
    }
    std::vector<ReceivedMessage> messages;
    std::string_view rest = *reply;
    while (!rest.empty()) {
        const auto end = rest.find("\n\n");
        const std::string_view block = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        auto fields = ParseEnvFile(block);
        if (!fields) {
            return base::Fail(base::Wrap("amqp peer browse", fields.error()));
        }
        auto message = ParseMessageFields(*fields, Value(*fields, "body"));
        if (!message) {
            return base::Fail(message.error());
        }
        messages.push_back(std::move(*message));
    }
    return messages;
}

base::Result<std::optional<ReceivedMessage>> Peer::Get(std::string_view queue, Settle settle) const {
    std::vector<std::string> options{"--queue", std::string(queue)};
    if (settle == Settle::Requeue) {
        options.emplace_back("--requeue");
    }
    auto reply = run("get", std::move(options));
    if (!reply) {
        return base::Fail(reply.error());
    }
    return ParseGetReply(*reply);
}

base::Status Peer::DeclareQueue(std::string_view queue, bool durable) const {
    std::vector<std::string> options{"--queue", std::string(queue)};
    if (durable) {
        options.emplace_back("--durable");
    }
    auto declared = run("declare", std::move(options));
    if (!declared) {
        return base::Fail(declared.error());
    }
    return {};
}

base::Result<std::uint64_t> Peer::PurgeQueue(std::string_view queue) const {
    auto reply = run("purge", {"--queue", std::string(queue)});
    if (!reply) {
        return base::Fail(reply.error());
    }
    auto fields = ParseEnvFile(*reply);
    if (!fields) {
        return base::Fail(base::Wrap("amqp peer purge", fields.error()));
    }
    return Count(*fields, "purged");
}

base::Status Peer::DeleteQueue(std::string_view queue) const {
    auto deleted = run("delete", {"--queue", std::string(queue)});
    if (!deleted) {
        return base::Fail(deleted.error());
    }
    return {};
}

base::Result<QueueState> Peer::InspectQueue(std::string_view queue) const {
    auto reply = run("inspect", {"--queue", std::string(queue)});
    if (!reply) {
        return base::Fail(reply.error());
    }
    auto fields = ParseEnvFile(*reply);
    if (!fields) {
        return base::Fail(base::Wrap("amqp peer inspect", fields.error()));
    }
    auto messages = Count(*fields, "messages");
    auto consumers = Count(*fields, "consumers");
    if (!messages || !consumers) {
        return base::Fail(!messages ? messages.error() : consumers.error());
    }
    return QueueState{.exists = Value(*fields, "exists") == "1", .messages = *messages, .consumers = *consumers};
}

}  // namespace rig
