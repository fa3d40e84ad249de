#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "smtp/extensions.hpp"
#include "smtp/plain_auth.hpp"
#include "smtp/reply.hpp"
#include "smtp/server_address.hpp"

namespace smtp {

// How the connection gets its TLS: STARTTLS when the server offers it, or a handshake
// before the first byte of SMTP (implicit TLS, as port 465 speaks it).
enum class Tls { StartTls, Implicit };

// Everything one submission needs. The texts must outlive the session.
struct Submission {
    ServerAddress Server;
    PlainAuth Auth;
    std::string_view From;
    std::span<const std::string_view> Recipients;
    std::span<const std::string_view> Message;  // the message bytes, in pieces, in order
    smtp::Tls Tls = smtp::Tls::StartTls;
    std::string_view ClientName = "localhost";  // the name given in EHLO and HELO
    // Ends a delivered message without QUIT, the connection ready for the next one (Next).
    // With it, a server that lists PIPELINING gets MAIL, RCPT and DATA in one write.
    bool KeepAlive = false;
};

// Which time limit bounds a step that waits on the server.
enum class Wait { Connect, Greeting, Command, DataCommand, DataBlock, DataEnd };

// What the driver must do next.
enum class ActionKind {
    Connect,    // resolve and connect to `Server`, then OnConnected
    ReadReply,  // read one reply, then OnReply
    Command,    // write `Bytes`, read one reply, then OnReply
    StartTls,   // TLS handshake for `Server.Host`, then OnTlsHandshake
    SendData,   // write `Message` as DATA text in blocks (Wait::DataBlock), read one reply (Wait::DataEnd), then OnReply
    Finish,     // close the connection; `Result` is the outcome of the submission
};

// What becomes of the connection once the session finishes.
enum class ActionAfter {
    Close,      // close it (QUIT has gone out where the dialogue calls for one), over TLS
                // with a close_notify unless the connection is broken
    Keep,       // it is idle and sound: Next may send another message on it, Quit ends it
    Reconnect,  // the server had closed the kept connection before MAIL: nothing was
                // sent; close it and submit the same message on a new one (not a failure)
};

struct Action {
    ActionKind Kind = ActionKind::Finish;
    ActionAfter After = ActionAfter::Close;
    ServerAddress Server;
    std::string_view Bytes;  // valid until the next call into the session
    std::span<const std::string_view> Message;  // the submission's message, for SendData
    smtp::Wait Wait = smtp::Wait::Command;
    base::Status Result;
};

// The submission dialogue of one message, without any I/O: fed what happened, it says
// what to do next. Every command waits for its reply, except with KeepAlive on a server
// that lists PIPELINING (RFC 2920): then MAIL, the RCPTs and DATA go out in one write and
// their replies are read in order; the first refusal among them is the result, with the
// text it would have had one command at a time.
//
// With KeepAlive a delivered message finishes with ActionAfter::Keep instead of QUIT, and so
// does a refusal of MAIL, RCPT or DATA, after a RSET (250) has cleared the transaction,
// and a refusal of the data's end. Next then runs the next message on the same
// connection from MAIL; a closed connection (end of stream, reset) or a 421 met there
// finishes with ActionAfter::Reconnect. Every other failure closes the connection as without
// KeepAlive; a 421 anywhere closes it.
//
// Replies and failures are handed in as values; a failed read, write or a malformed
// reply is an error in OnReply. EHLO refused with a well-formed 5xx reply is asked again
// as HELO; any other failure of EHLO ends the dialogue. A refusal of MAIL, RCPT, DATA or
// the end of the data (other than 421), and credentials withheld or refused, are followed
// by QUIT (after "*" for a refused AUTH) and the original failure is the result, whatever
// QUIT meets. Every other failure ends the dialogue without QUIT. Once the server has
// answered 250 to the end of the data the submission has succeeded: nothing QUIT meets
// changes that. Every failure after Begin carries the stage of the dialogue it arose in
// (smtp/failure.hpp).
class Session {
public:
    explicit Session(const Submission& submission);
    // Wipes the command buffer, which may still hold the AUTH line.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Action Begin();
    // After a Finish with ActionAfter::Keep: the next message on the same connection. The
    // submission's server, credentials and TLS mode are those of the first.
    Action Next(const Submission& submission);
    // After a Finish with ActionAfter::Keep: QUIT, then Finish (ActionAfter::Close, success), whatever
    // the server answers.
    Action Quit();
    Action OnConnected(const base::Status& connected);
    Action OnReply(const base::Result<Reply>& reply);
    Action OnTlsHandshake(const base::Status& handshake);

private:
    enum class Step {
        Start, Connecting, Greeting, Ehlo, Helo, StartTls, TlsHandshake, EhloOverTls,
        Auth, CancelAuth, QuitThenFail, Mail, Rcpt, Data, DataEnd, Quit, Finished,
        Rset, Idle, Leaving,
    };

    bool envelopeHasLineBreak() const;
    Action command(Step next, std::string line, Wait wait = Wait::Command);
    Action fail(base::Error error);
    base::Error atThisStage(base::Error error) const;
    Action afterGreeting(const base::Result<Reply>& reply);
    Action afterEhlo(const base::Result<Reply>& reply);
    Action afterHelo(const base::Result<Reply>& reply);
    Action afterStartTls(const base::Result<Reply>& reply);
    Action afterEhloOverTls(const base::Result<Reply>& reply);
    Action afterAuth(const base::Result<Reply>& reply);
    Action afterMail(const base::Result<Reply>& reply);
    Action afterRcpt(const base::Result<Reply>& reply);
    Action afterData(const base::Result<Reply>& reply);
    Action afterDataEnd(const base::Result<Reply>& reply);
    Action afterQuit(const base::Result<Reply>& reply);
    Action handshake();
    Action authenticate();
    Action quitThenFail(base::Error error);
    Action nextRecipient();
    Action beginTransaction();
    Action afterPipelined(const base::Result<Reply>& reply, int low, int high);
    Action transactionFailed(base::Error error);
    Action afterRset(const base::Result<Reply>& reply);
    Action keep(base::Status result);

    Submission submission_;
    std::string serverName_;  // kept: the submission's texts are gone once its message is
    Step step_ = Step::Start;
    bool ehloAccepted_ = false;
    bool tls_ = false;
    Extensions extensions_;
    std::size_t recipientIndex_ = 0;
    bool reused_ = false;      // this message runs on a connection kept from an earlier one
    bool pipelining_ = false;  // KeepAlive and the server lists PIPELINING
    std::optional<base::Error> refused_;  // the first refusal among pipelined replies
    std::string command_;  // the line being sent; wiped once the AUTH line in it is written
    base::Error failure_{""};
};

}  // namespace smtp
