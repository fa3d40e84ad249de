#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.hpp"

// An SMTP server for tests, on a loopback address and an ephemeral port, that plays a script and
// records the whole dialogue. It runs its own io_context on its own thread, so it serves
// clients in the test's thread and separate processes alike; every accessor is
// thread-safe.
//
//   smtptest::Script script;
//   script.extensions = {"8BITMIME", "AUTH PLAIN"};
//   script.rules = {{.verb = "RCPT", .reply = "550 5.1.1 no such user"}};
//   smtptest::ScriptedSmtpServer server(script);
//   ... send to server.Address() ...
//   server.WaitForClosedSessions(1, 5s);
//   server.Sessions()[0].commands  // {"EHLO localhost", "AUTH PLAIN ...", "MAIL FROM:<...>", ...}
namespace smtptest {

// What the server does with one command.
enum class Behaviour {
    Reply,    // write the reply
    Drop,     // close the connection without a reply
    Reset,    // abort the connection without a reply: the client sees a reset, not an end of file
    Silence,  // never reply; wait for the client to go away
    Hold,     // reply once ReleaseHeld() has been called (at once if it was already)
};

// Overrides the server's answer to a command. Verbs are matched without regard to case
// against the command's first word: "EHLO", "HELO", "STARTTLS", "AUTH", "*", "MAIL",
// "RCPT", "DATA", "QUIT"; "." is the end of the message data and "GREETING" the moment
// the connection opens.
struct Rule {
    std::string verb{};
    int occurrence = 0;  // 0: every time; n: only the nth such command of a connection
    std::string argument{};  // non-empty: only a command line that contains it, e.g. "<bad"
    std::string reply{};  // lines separated by "\n", each sent with CR LF, e.g. "550-one\n550 two"
    Behaviour behaviour = Behaviour::Reply;
    // Bytes sent right behind the reply, in the same write and exactly as given: what a
    // hostile server or a man in the middle slips in after "220" to STARTTLS, before
    // the handshake, e.g. "250 fake\r\n".
    std::string injected{};
    bool untilReleased = false;  // the rule holds only until ReleaseHeld(): a server that recovers
    bool closeAfter = false;     // close the connection once the reply is written
    // Once the reply is written, read on (noting further commands) until the client ends
    // the connection, and note how it did (SessionRecord::closeNotify): what a server does
    // after 421. QUIT's reply is always followed so.
    bool awaitClose = false;
};

struct Script {
    std::string listenAddress = "127.0.0.1";  // or "::1"
    std::string greeting = "220 localhost ESMTP scripted";
    // The EHLO reply's lines after the first, sent exactly as given (any case).
    std::vector<std::string> extensions = {"8BITMIME", "AUTH PLAIN"};
    // The list after STARTTLS; by default `extensions` without any STARTTLS line.
    std::optional<std::vector<std::string>> extensionsAfterTls;
    // PEM files for STARTTLS; without them STARTTLS is answered with 454.
    std::string certificateChainFile;
    std::string privateKeyFile;
    // TLS from the first byte (as on port 465), with the files above: the greeting and
    // everything after it go over TLS, and STARTTLS is answered with 454.
    bool implicitTls = false;
    // Checked in order; the first match wins. Commands without a rule get the defaults:
    // 250 (EHLO, HELO, MAIL, RCPT, end of data), 220 (STARTTLS), 235 (AUTH), 501 ("*"),
    // 354 (DATA), 221 (QUIT), 500 (anything else).
    std::vector<Rule> rules;
};

// One received message: the envelope commands and the data as it travelled.
struct Message {
    std::string mailFrom;                 // the MAIL command line
    std::vector<std::string> recipients;  // the RCPT command lines
    std::string rawData;                  // the bytes after 354, the terminating ".\r\n" included
    // The message as the client meant it: terminating line removed, leading dots unstuffed.
    std::string Content() const;
};

struct SessionRecord {
    // When the connection was accepted, before the greeting went out.
    std::chrono::steady_clock::time_point opened{};
    std::vector<std::string> commands;  // every command line, without its CR LF
    std::vector<Message> messages;
    bool tls = false;     // the TLS handshake succeeded
    bool closed = false;  // the connection has ended
    // Over TLS: the client's close_notify arrived before its end of the connection (an
    // orderly close), rather than the stream being cut.
    bool closeNotify = false;
};

class ScriptedSmtpServer {
public:
    explicit ScriptedSmtpServer(Script script);
    ~ScriptedSmtpServer();
    ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
    ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

    // Whether the server listens (and, with STARTTLS, loaded its certificate).
    const base::Status& Started() const { return started_; }
    unsigned short Port() const { return port_; }
    std::string Address() const;  // "127.0.0.1:<port>" or "[::1]:<port>"

    std::vector<SessionRecord> Sessions() const;
    std::vector<Message> Messages() const;  // of every session, in arrival order

    // Wait until so many messages have arrived in full, or connections have ended;
    // false when the timeout passes first.
    bool WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForClosedSessions(std::size_t count, std::chrono::milliseconds timeout) const;

    // Lets every held reply go, now and from now on, and ends the rules that hold until then.
    void ReleaseHeld();

private:
    class Peer;
    enum class Outcome { Continue, Close, AwaitClose };

    base::Status listen();
    asio::awaitable<void> accept();
    asio::awaitable<void> serve(asio::ip::tcp::socket socket);
    asio::awaitable<Outcome> respond(Peer& peer, std::size_t session, std::string_view verb, int occurrence,
                                     std::string_view command = {});
    asio::awaitable<Outcome> afterReply(Peer& peer, std::size_t session, std::string_view verb,
                                        std::string_view reply);
    asio::awaitable<Outcome> receiveData(Peer& peer, std::size_t session);
    const Rule* findRule(std::string_view verb, int occurrence, std::string_view command) const;
    std::string defaultReply(std::string_view verb, bool tls) const;
    std::string ehloReply(bool tls) const;

    template <class Change>
    void update(std::size_t session, Change change);

    const Script script_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::optional<asio::ssl::context> tls_;
    asio::steady_timer released_;
    bool releasedFlag_ = false;  // touched on the server thread only
    base::Status started_;
    unsigned short port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SessionRecord> sessions_;
    std::vector<std::pair<std::size_t, std::size_t>> arrivals_;  // (session, message) in order

    std::thread thread_;
};

}  // namespace smtptest
