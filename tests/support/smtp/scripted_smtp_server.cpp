#include "smtp/scripted_smtp_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>

namespace smtptest {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string_view firstWord(std::string_view line) { return line.substr(0, line.find(' ')); }

std::string withoutLineEnd(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

// "a\nb" -> "a\r\nb\r\n"
std::string wireForm(std::string_view reply) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = reply.find('\n', start);
        out.append(reply.substr(start, lf - start)).append("\r\n");
        if (lf == std::string_view::npos) return out;
        start = lf + 1;
    }
}

}  // namespace

std::string Message::Content() const {
    std::string content;
    std::string_view rest = rawData;
    bool lineStart = true;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
        if (lineStart && line == ".\r\n") break;
        content.append(lineStart && line.starts_with('.') ? line.substr(1) : line);
        lineStart = line.ends_with('\n');
        rest.remove_prefix(line.size());
    }
    return content;
}

// One accepted connection, plain or after STARTTLS.
class ScriptedSmtpServer::Peer {
public:
    explicit Peer(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    bool Tls() const { return tls_.has_value(); }
    // Whether the client's close_notify came before the read that found the end.
    bool CloseNotify() const { return closeNotify_; }

    // The next line with its line end; nothing when the connection ended first.
    asio::awaitable<std::optional<std::string>> ReadLine() {
        for (;;) {
            if (const std::size_t lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf + 1);
                buffer_.erase(0, lf + 1);
                co_return line;
            }
            std::array<char, 4096> chunk;
            std::error_code error;
            std::size_t size = 0;
            if (tls_) {
                size = co_await tls_->async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, error));
            } else {
                size = co_await socket_.async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, error));
            }
            if (error) {
                // OpenSSL marks a close_notify it has read; a cut stream leaves no mark.
                if (tls_) closeNotify_ = (SSL_get_shutdown(tls_->native_handle()) & SSL_RECEIVED_SHUTDOWN) != 0;
                co_return std::nullopt;
            }
            buffer_.append(chunk.data(), size);
        }
    }

    asio::awaitable<bool> Write(std::string_view bytes) {
        std::error_code error;
        if (tls_) {
            co_await asio::async_write(*tls_, asio::buffer(bytes), redirect_error(use_awaitable, error));
        } else {
            co_await asio::async_write(socket_, asio::buffer(bytes), redirect_error(use_awaitable, error));
        }
        co_return !error;
    }

    asio::awaitable<bool> Handshake(asio::ssl::context& context) {
        buffer_.clear();
        tls_.emplace(socket_, context);
        std::error_code error;
        co_await tls_->async_handshake(asio::ssl::stream_base::server, redirect_error(use_awaitable, error));
        co_return !error;
    }

    // Linger with a time of zero: closing sends RST instead of FIN.
    void Reset() {
        std::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
    }

    void Close() {
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    asio::ip::tcp::socket socket_;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
    std::string buffer_;
    bool closeNotify_ = false;
};

ScriptedSmtpServer::ScriptedSmtpServer(Script script)
    : script_(std::move(script)), acceptor_(io_), released_(io_, asio::steady_timer::time_point::max()) {
    started_ = listen();
    if (!started_) return;
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

base::Status ScriptedSmtpServer::listen() {
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(script_.listenAddress, error);
    if (error) return base::Fail("scripted smtp server: listen address: " + error.message());
    const asio::ip::tcp::endpoint endpoint(address, 0);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return base::Fail("scripted smtp server: listen: " + error.message());
    port_ = acceptor_.local_endpoint(error).port();
    if (script_.certificateChainFile.empty()) return {};

    tls_.emplace(asio::ssl::context::tls_server);
    tls_->use_certificate_chain_file(script_.certificateChainFile, error);
    if (!error) tls_->use_private_key_file(script_.privateKeyFile, asio::ssl::context::pem, error);
    if (error) return base::Fail("scripted smtp server: certificate: " + error.message());
    return {};
}

std::string ScriptedSmtpServer::Address() const {
    const bool v6 = script_.listenAddress.find(':') != std::string::npos;
    return (v6 ? "[" + script_.listenAddress + "]" : script_.listenAddress) + ":" + std::to_string(port_);
}

std::vector<SessionRecord> ScriptedSmtpServer::Sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::vector<Message> ScriptedSmtpServer::Messages() const {
    std::lock_guard lock(mutex_);
    std::vector<Message> messages;
    for (const auto& [session, index] : arrivals_) messages.push_back(sessions_[session].messages[index]);
    return messages;
}

bool ScriptedSmtpServer::WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrivals_.size() >= count; });
}

bool ScriptedSmtpServer::WaitForClosedSessions(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                                      [](const SessionRecord& s) { return s.closed; })) >= count;
    });
}

void ScriptedSmtpServer::ReleaseHeld() {
    asio::post(io_, [this] {
        releasedFlag_ = true;
        released_.cancel();
    });
}

template <class Change>
void ScriptedSmtpServer::update(std::size_t session, Change change) {
    {
        std::lock_guard lock(mutex_);
        change(sessions_[session]);
    }
    changed_.notify_all();
}

asio::awaitable<void> ScriptedSmtpServer::accept() {
    for (;;) {
        std::error_code error;
        asio::ip::tcp::socket socket = co_await acceptor_.async_accept(redirect_error(use_awaitable, error));
        if (error) co_return;
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> ScriptedSmtpServer::serve(asio::ip::tcp::socket socket) {
    std::size_t session = 0;
    {
        std::lock_guard lock(mutex_);
        session = sessions_.size();
        sessions_.emplace_back().opened = std::chrono::steady_clock::now();
    }
    Peer peer(std::move(socket));
    std::vector<std::pair<std::string, int>> seen;  // verb and how often it came
    auto occurrence = [&seen](const std::string& verb) {
        auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& entry) { return entry.first == verb; });
        if (it == seen.end()) it = seen.insert(seen.end(), {verb, 0});
        return ++it->second;
    };

    Outcome outcome = Outcome::Continue;
    if (script_.implicitTls) {
        outcome = tls_ && co_await peer.Handshake(*tls_) ? Outcome::Continue : Outcome::Close;
        if (outcome == Outcome::Continue) update(session, [](SessionRecord& record) { record.tls = true; });
    }
    if (outcome == Outcome::Continue) outcome = co_await respond(peer, session, "GREETING", occurrence("GREETING"));
    while (outcome == Outcome::Continue) {
        const auto line = co_await peer.ReadLine();
        if (!line) break;
        const std::string command = withoutLineEnd(*line);
        update(session, [&](SessionRecord& record) { record.commands.push_back(command); });
        const std::string verb = upper(firstWord(command));
        outcome = co_await respond(peer, session, verb, occurrence(verb), command);
    }
    if (outcome == Outcome::AwaitClose) {
        while (const auto line = co_await peer.ReadLine()) {
            update(session, [&](SessionRecord& record) { record.commands.push_back(withoutLineEnd(*line)); });
        }
    }
    peer.Close();
    update(session, [&peer](SessionRecord& record) {
        record.closed = true;
        record.closeNotify = peer.CloseNotify();
    });
}

const Rule* ScriptedSmtpServer::findRule(std::string_view verb, int occurrence, std::string_view command) const {
    for (const Rule& rule : script_.rules) {
        if (rule.untilReleased && releasedFlag_) continue;
        if (!rule.argument.empty() && command.find(rule.argument) == std::string_view::npos) continue;
        if (upper(rule.verb) == verb && (rule.occurrence == 0 || rule.occurrence == occurrence)) return &rule;
    }
    return nullptr;
}

std::string ScriptedSmtpServer::ehloReply(bool tls) const {
    std::vector<std::string> lines = {"localhost greets you"};
    if (tls) {
        if (script_.extensionsAfterTls) {
            lines.insert(lines.end(), script_.extensionsAfterTls->begin(), script_.extensionsAfterTls->end());
        } else {
            std::copy_if(script_.extensions.begin(), script_.extensions.end(), std::back_inserter(lines),
                         [](const std::string& line) { return upper(firstWord(line)) != "STARTTLS"; });
        }
    } else {
        lines.insert(lines.end(), script_.extensions.begin(), script_.extensions.end());
    }
    std::string reply;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) reply.push_back('\n');
        reply.append(i + 1 == lines.size() ? "250 " : "250-").append(lines[i]);
    }
    return reply;
}

std::string ScriptedSmtpServer::defaultReply(std::string_view verb, bool tls) const {
    if (verb == "GREETING") return script_.greeting;
    if (verb == "EHLO") return ehloReply(tls);
    if (verb == "HELO") return "250 localhost";
    if (verb == "STARTTLS") return tls_ && !tls ? "220 2.0.0 ready to start TLS" : "454 4.7.0 TLS not available";
    if (verb == "AUTH") return "235 2.7.0 authentication succeeded";
    if (verb == "*") return "501 5.7.0 authentication cancelled";
    if (verb == "MAIL" || verb == "RCPT") return "250 2.1.0 ok";
    if (verb == "DATA") return "354 end data with <CR><LF>.<CR><LF>";
    if (verb == ".") return "250 2.0.0 queued";
    if (verb == "QUIT") return "221 2.0.0 bye";
    return "500 5.5.2 command not recognised";
}

asio::awaitable<ScriptedSmtpServer::Outcome> ScriptedSmtpServer::respond(Peer& peer, std::size_t session,
                                                                         std::string_view verb, int occurrence,
                                                                         std::string_view command) {
    const Rule* rule = findRule(verb, occurrence, command);
    const Behaviour behaviour = rule ? rule->behaviour : Behaviour::Reply;
    if (behaviour == Behaviour::Drop) co_return Outcome::Close;
    if (behaviour == Behaviour::Reset) {
        peer.Reset();
        co_return Outcome::Close;
    }
    if (behaviour == Behaviour::Silence) {
        while (co_await peer.ReadLine()) {
        }
        co_return Outcome::Close;
    }
    if (behaviour == Behaviour::Hold && !releasedFlag_) {
        std::error_code ignored;
        co_await released_.async_wait(redirect_error(use_awaitable, ignored));
    }
    const std::string reply = rule ? rule->reply : defaultReply(verb, peer.Tls());
    std::string bytes = wireForm(reply);
    if (rule) bytes.append(rule->injected);
    if (!co_await peer.Write(bytes)) co_return Outcome::Close;
    if (rule && rule->closeAfter) co_return Outcome::Close;
    if (rule && rule->awaitClose) co_return Outcome::AwaitClose;
    co_return co_await afterReply(peer, session, verb, reply);
}

asio::awaitable<ScriptedSmtpServer::Outcome> ScriptedSmtpServer::afterReply(Peer& peer, std::size_t session,
                                                                            std::string_view verb,
                                                                            std::string_view reply) {
    if (verb == "QUIT") co_return Outcome::AwaitClose;
    if (verb == "STARTTLS" && reply.starts_with("220") && tls_ && !peer.Tls()) {
        if (!co_await peer.Handshake(*tls_)) co_return Outcome::Close;
        update(session, [](SessionRecord& record) { record.tls = true; });
    }
    if (verb == "DATA" && reply.starts_with("354")) co_return co_await receiveData(peer, session);
    co_return Outcome::Continue;
}

asio::awaitable<ScriptedSmtpServer::Outcome> ScriptedSmtpServer::receiveData(Peer& peer, std::size_t session) {
    Message message;
    for (;;) {
        const auto line = co_await peer.ReadLine();
        if (!line) co_return Outcome::Close;
        message.rawData.append(*line);
        if (*line == ".\r\n") break;
    }
    int count = 0;
    {
        std::lock_guard lock(mutex_);
        SessionRecord& record = sessions_[session];
        for (const std::string& command : record.commands) {
            const std::string verb = upper(firstWord(command));
            if (verb == "MAIL") {
                message.mailFrom = command;
                message.recipients.clear();
            } else if (verb == "RCPT") {
                message.recipients.push_back(command);
            }
        }
        record.messages.push_back(std::move(message));
        count = static_cast<int>(record.messages.size());
        arrivals_.emplace_back(session, record.messages.size() - 1);
    }
    changed_.notify_all();
    // The end of the data is answered like a command of its own.
    co_return co_await respond(peer, session, ".", count);
}

}  // namespace smtptest
