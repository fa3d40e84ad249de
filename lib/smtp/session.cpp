#include "smtp/session.hpp"

#include <algorithm>
#include <utility>

#include "base/wipe.hpp"
#include "smtp/commands.hpp"
#include "smtp/data_encoder.hpp"
#include "smtp/failure.hpp"

namespace smtp {
namespace {

Action finish(base::Status result) {
    Action action;
    action.Kind = ActionKind::Finish;
    action.Result = std::move(result);
    return action;
}

// The reply's own error: a failed read, a malformed reply, or a code other than wanted.
base::Status expect(const base::Result<Reply>& reply, int low, int high) {
    if (!reply) return base::Fail(reply.error());
    return ExpectCodeRange(*reply, low, high);
}

base::Status expect(const base::Result<Reply>& reply, int code) { return expect(reply, code, code); }

// What a kept connection meets when the server closed it while it lay idle: the end of
// the stream or a reset (on the write or the read), or a 421 sent as it closed.
bool closedWhileIdle(const base::Result<Reply>& reply) {
    if (!reply) return reply.error().Class() == base::ErrorClass::Network;
    return reply->Code == 421;
}

// Answered with a refusal that leaves the connection usable: a reply the client read,
// other than 421 (the server is closing it).
bool answeredRefusal(const base::Error& error) {
    return error.Class() == base::ErrorClass::Reply && error.ReplyCode() != 421;
}

Action readReply(Wait wait) {
    Action action;
    action.Kind = ActionKind::ReadReply;
    action.Wait = wait;
    return action;
}

constexpr std::string_view kRsetCommand = "RSET\r\n";

}  // namespace

Session::Session(const Submission& submission) : submission_(submission) {}

Session::~Session() { base::Wipe(command_); }

bool Session::envelopeHasLineBreak() const {
    return ContainsLineBreak(submission_.From) ||
           std::ranges::any_of(submission_.Recipients, [](std::string_view to) { return ContainsLineBreak(to); });
}

Action Session::Begin() {
    if (envelopeHasLineBreak()) return fail(base::Error(std::string(kLineBreakRefusal)));

    serverName_ = submission_.Server.Host;
    step_ = Step::Connecting;
    Action action;
    action.Kind = ActionKind::Connect;
    action.Server = submission_.Server;
    action.Wait = Wait::Connect;
    return action;
}

Action Session::OnConnected(const base::Status& connected) {
    if (!connected) return fail(connected.error());
    if (submission_.Tls == Tls::Implicit) return handshake();
    step_ = Step::Greeting;
    Action action;
    action.Kind = ActionKind::ReadReply;
    action.Wait = Wait::Greeting;
    return action;
}

Action Session::OnTlsHandshake(const base::Status& handshake) {
    if (!handshake) return fail(handshake.error());
    tls_ = true;
    if (submission_.Tls == Tls::Implicit) {
        // The greeting comes over TLS, and the dialogue goes on as on a plain connection.
        step_ = Step::Greeting;
        Action action;
        action.Kind = ActionKind::ReadReply;
        action.Wait = Wait::Greeting;
        return action;
    }
    return command(Step::EhloOverTls, HelloCommand("EHLO", submission_.ClientName));
}

Action Session::Next(const Submission& submission) {
    if (step_ != Step::Idle) return fail(base::Error("smtp: no kept connection to send on"));
    submission_ = submission;
    reused_ = true;
    // Nothing was sent: the connection stays as good as it was.
    if (envelopeHasLineBreak()) return keep(base::Fail(std::string(kLineBreakRefusal)));
    return beginTransaction();
}

Action Session::Quit() {
    if (step_ != Step::Idle) {
        step_ = Step::Finished;
        return finish({});
    }
    return command(Step::Leaving, std::string(kQuitCommand));
}

Action Session::OnReply(const base::Result<Reply>& reply) {
    // Whatever the answer, the AUTH line has gone out or never will: its copy of the
    // credentials is not needed any more.
    if (step_ == Step::Auth) base::Wipe(command_);
    switch (step_) {
        case Step::Greeting: return afterGreeting(reply);
        case Step::Ehlo: return afterEhlo(reply);
        case Step::Helo: return afterHelo(reply);
        case Step::StartTls: return afterStartTls(reply);
        case Step::EhloOverTls: return afterEhloOverTls(reply);
        case Step::Auth: return afterAuth(reply);
        // Whatever the server says to "*", QUIT follows; whatever it says to that
        // QUIT, the failure that started the retreat is the result.
        case Step::CancelAuth: return command(Step::QuitThenFail, std::string(kQuitCommand));
        case Step::QuitThenFail: return fail(std::move(failure_));
        case Step::Mail: return afterMail(reply);
        case Step::Rcpt: return afterRcpt(reply);
        case Step::Data: return afterData(reply);
        case Step::DataEnd: return afterDataEnd(reply);
        case Step::Quit: return afterQuit(reply);
        case Step::Rset: return afterRset(reply);
        // Leaving a kept connection: nothing rides on the answer.
        case Step::Leaving: step_ = Step::Finished; return finish({});
        default: return fail(base::Error("smtp: reply out of turn"));
    }
}

Action Session::command(Step next, std::string line, Wait wait) {
    step_ = next;
    command_ = std::move(line);
    Action action;
    action.Kind = ActionKind::Command;
    action.Bytes = command_;
    action.Wait = wait;
    return action;
}

Action Session::fail(base::Error error) {
    base::Error staged = atThisStage(std::move(error));
    step_ = Step::Finished;
    return finish(base::Fail(std::move(staged)));
}

base::Error Session::atThisStage(base::Error error) const {
    if (!error.Stage().empty()) return error;
    std::string_view label;
    switch (step_) {
        case Step::Connecting: label = stage::kConnect; break;
        case Step::Greeting: label = stage::kGreeting; break;
        case Step::Ehlo:
        case Step::Helo:
        case Step::EhloOverTls: label = stage::kHello; break;
        case Step::StartTls: label = stage::kStartTls; break;
        case Step::TlsHandshake: label = stage::kTls; break;
        case Step::Auth:
        case Step::CancelAuth:
        case Step::QuitThenFail: label = stage::kAuth; break;
        case Step::Mail: label = stage::kMail; break;
        case Step::Rcpt: label = stage::kRcpt; break;
        case Step::Data:
        case Step::DataEnd: label = stage::kData; break;
        case Step::Quit:
        case Step::Leaving: label = stage::kQuit; break;
        // Before connecting nothing has met the server yet; a RSET follows a failure that
        // has its stage.
        case Step::Start:
        case Step::Rset:
        case Step::Idle:
        case Step::Finished: break;
    }
    error.SetStage(label);
    return error;
}

Action Session::afterGreeting(const base::Result<Reply>& reply) {
    if (auto ok = expect(reply, 220); !ok) return fail(ok.error());
    return command(Step::Ehlo, HelloCommand("EHLO", submission_.ClientName));
}

Action Session::afterEhlo(const base::Result<Reply>& reply) {
    // Only a server that read EHLO and refused it in a well-formed reply is asked again
    // with HELO. A reply that could not be read (too long, malformed, cut off) leaves the
    // connection out of step: what follows it is no answer to HELO.
    if (!reply) return fail(reply.error());
    if (reply->Code >= 500 && reply->Code <= 599) {
        return command(Step::Helo, HelloCommand("HELO", submission_.ClientName));
    }
    if (auto ok = ExpectCode(*reply, 250); !ok) return fail(ok.error());
    ehloAccepted_ = true;
    extensions_ = Extensions::FromEhloReply(*reply);
    if (!tls_ && extensions_.Has(Extension::StartTls)) return command(Step::StartTls, std::string(kStartTlsCommand));
    return authenticate();
}

Action Session::afterHelo(const base::Result<Reply>& reply) {
    if (auto ok = expect(reply, 250); !ok) return fail(ok.error());
    return authenticate();
}

Action Session::afterStartTls(const base::Result<Reply>& reply) {
    if (auto ok = expect(reply, 220); !ok) return fail(ok.error());
    return handshake();
}

Action Session::handshake() {
    step_ = Step::TlsHandshake;
    Action action;
    action.Kind = ActionKind::StartTls;
    action.Server.Host = serverName_;
    action.Wait = Wait::Command;
    return action;
}

Action Session::afterEhloOverTls(const base::Result<Reply>& reply) {
    if (auto ok = expect(reply, 250); !ok) return fail(ok.error());
    extensions_ = Extensions::FromEhloReply(*reply);
    return authenticate();
}

Action Session::authenticate() {
    // A server greeted with HELO has said nothing about extensions: no authentication.
    if (!ehloAccepted_) return beginTransaction();
    step_ = Step::Auth;  // what fails from here fails authentication
    if (!extensions_.Has(Extension::Auth)) return fail(base::Error("smtp: server doesn't support AUTH"));
    if (!tls_ && !IsLocalhost(serverName_)) return quitThenFail(base::Error("unencrypted connection"));
    if (serverName_ != submission_.Auth.Host) return quitThenFail(base::Error("wrong host name"));
    return command(Step::Auth, AuthPlainCommand(submission_.Auth));
}

Action Session::quitThenFail(base::Error error) {
    failure_ = atThisStage(std::move(error));
    return command(Step::QuitThenFail, std::string(kQuitCommand));
}

Action Session::afterAuth(const base::Result<Reply>& reply) {
    if (!reply) return fail(reply.error());
    if (reply->Code == 235) return beginTransaction();
    // PLAIN sends everything in its first line, so any challenge is a protocol error.
    failure_ = atThisStage(reply->Code == 334 ? base::Error("unexpected server challenge", base::ErrorClass::Protocol, 334)
                                              : ReplyError(*reply));
    return command(Step::CancelAuth, std::string(kCancelAuthCommand));
}

Action Session::beginTransaction() {
    recipientIndex_ = 0;
    refused_.reset();
    // A non-ASCII address goes raw only to a server that takes SMTPUTF8 (RFC 6531, 3.4):
    // any other is refused here, before MAIL, and the connection is as good as it was.
    std::string_view unicode;
    if (NeedsSmtpUtf8(submission_.From)) unicode = submission_.From;
    for (std::string_view recipient : submission_.Recipients) {
        if (unicode.empty() && NeedsSmtpUtf8(recipient)) unicode = recipient;
    }
    const bool smtpUtf8 = !unicode.empty();
    if (smtpUtf8 && !extensions_.Has(Extension::SmtpUtf8)) {
        base::Error refused = SmtpUtf8NotOffered(unicode);
        refused.SetStage(stage::kAddress);
        if (submission_.KeepAlive) return keep(base::Fail(std::move(refused)));
        return quitThenFail(std::move(refused));
    }
    pipelining_ = submission_.KeepAlive && extensions_.Has(Extension::Pipelining);
    std::string commands = MailCommand(submission_.From, smtpUtf8);
    if (!pipelining_) return command(Step::Mail, std::move(commands));
    for (std::string_view recipient : submission_.Recipients) commands.append(RcptCommand(recipient));
    commands.append(kDataCommand);
    return command(Step::Mail, std::move(commands));
}

Action Session::afterMail(const base::Result<Reply>& reply) {
    if (reused_ && closedWhileIdle(reply)) {
        step_ = Step::Finished;
        Action action = finish({});
        action.After = ActionAfter::Reconnect;
        return action;
    }
    if (pipelining_) return afterPipelined(reply, 250, 250);
    if (auto ok = expect(reply, 250); !ok) return transactionFailed(ok.error());
    return nextRecipient();
}

// The replies to a pipelined MAIL and its RCPTs, in order. A refusal is noted and the
// rest are read, so that the connection stays in step; the reply to DATA decides.
Action Session::afterPipelined(const base::Result<Reply>& reply, int low, int high) {
    if (!reply) return fail(refused_ ? std::move(*refused_) : reply.error());
    if (auto ok = ExpectCodeRange(*reply, low, high); !ok) {
        if (!refused_) refused_ = atThisStage(ok.error());
        if (reply->Code == 421) return fail(std::move(*refused_));
    }
    if (step_ == Step::Mail) {
        step_ = Step::Rcpt;
        recipientIndex_ = 0;
    } else {
        ++recipientIndex_;
    }
    if (recipientIndex_ < submission_.Recipients.size()) return readReply(Wait::Command);
    step_ = Step::Data;
    return readReply(Wait::DataCommand);
}

// A refusal the server answered leaves the connection in step: without KeepAlive QUIT
// ends it (RFC 5321, 4.1.1.10); with it RSET clears the transaction and the connection is
// kept if the server agrees. Anything else (a 421, a broken connection) ends it at once.
Action Session::transactionFailed(base::Error error) {
    if (!answeredRefusal(error)) return fail(std::move(error));
    if (!submission_.KeepAlive) return quitThenFail(std::move(error));
    failure_ = atThisStage(std::move(error));
    return command(Step::Rset, std::string(kRsetCommand));
}

Action Session::afterRset(const base::Result<Reply>& reply) {
    if (expect(reply, 250)) return keep(base::Fail(std::move(failure_)));
    return fail(std::move(failure_));
}

Action Session::keep(base::Status result) {
    step_ = Step::Idle;
    Action action = finish(std::move(result));
    action.After = ActionAfter::Keep;
    return action;
}

Action Session::nextRecipient() {
    if (recipientIndex_ == submission_.Recipients.size()) {
        return command(Step::Data, std::string(kDataCommand), Wait::DataCommand);
    }
    return command(Step::Rcpt, RcptCommand(submission_.Recipients[recipientIndex_++]));
}

Action Session::afterRcpt(const base::Result<Reply>& reply) {
    if (pipelining_) return afterPipelined(reply, 250, 259);
    if (auto ok = expect(reply, 250, 259); !ok) return transactionFailed(ok.error());
    return nextRecipient();
}

Action Session::afterData(const base::Result<Reply>& reply) {
    if (pipelining_ && refused_) {
        if (!reply) return fail(std::move(*refused_));
        // A server that asks for the data of a transaction already refused is out of step
        // with us: the connection is not worth keeping.
        if (reply->Code == 354 || reply->Code == 421) return fail(std::move(*refused_));
        return transactionFailed(std::move(*refused_));
    }
    if (auto ok = expect(reply, 354); !ok) return transactionFailed(ok.error());
    step_ = Step::DataEnd;
    Action action;
    action.Kind = ActionKind::SendData;
    action.Message = submission_.Message;
    action.Wait = Wait::DataBlock;
    return action;
}

Action Session::afterDataEnd(const base::Result<Reply>& reply) {
    if (auto ok = expect(reply, 250); !ok) {
        // A refused end of data ends the transaction on the server's side (RFC 5321, 4.1.1.4).
        if (!answeredRefusal(ok.error())) return fail(ok.error());
        if (submission_.KeepAlive) return keep(base::Fail(atThisStage(ok.error())));
        return quitThenFail(ok.error());
    }
    if (submission_.KeepAlive) return keep({});
    return command(Step::Quit, std::string(kQuitCommand));
}

Action Session::afterQuit(const base::Result<Reply>&) {
    // The 250 to the end of the data delivered the message. Whatever becomes of QUIT
    // (another code, a broken connection, a time limit), failing now would have the
    // caller send the same message again.
    step_ = Step::Finished;
    return finish({});
}

}  // namespace smtp
