// The client against a third-party SMTP server (aiosmtpd) that requires STARTTLS and
// offers AUTH PLAIN only over TLS; and the sender's messages against the same server in
// strict mode, with neither 8BITMIME nor SMTPUTF8.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "email/sender.hpp"
#include "base/host_port.hpp"
#include "rig/test_ca.hpp"
#include "smtp/client.hpp"
#include "smtp/failure.hpp"
#include "trust_test_ca.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The peer process: started with its standard output on a pipe, stopped by its id.
class PeerServer {
public:
    static base::Result<std::unique_ptr<PeerServer>> Start(const std::vector<std::string>& argv) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return base::Fail("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        if (spawned != 0) {
            ::close(pipeEnds[0]);
            return base::Fail("cannot start " + argv[0]);
        }
        return std::unique_ptr<PeerServer>(new PeerServer(pid, pipeEnds[0]));
    }

    ~PeerServer() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(output_);
    }

    // The next line of its output, or nothing when none comes within `timeout`.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t size = ::read(output_, chunk, sizeof chunk);
            if (size <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(size));
        }
    }

private:
    PeerServer(pid_t pid, int output) : pid_(pid), output_(output) {}

    pid_t pid_;
    int output_;
    std::string buffer_;
};

// The value of a string field of the peer's one-line JSON record; enough for its output.
std::string field(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\": \"";
    const auto start = json.find(key);
    if (start == std::string::npos) return "";
    const auto valueStart = start + key.size();
    return json.substr(valueStart, json.find('"', valueStart) - valueStart);
}

std::string base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const auto value = alphabet.find(c);
        if (value == std::string::npos) break;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

TEST(Interop, StartTlsAuthPlainAndDeliveryToAThirdPartyServer) {
    const auto ca = rig::TestCa::FromEnvironment();
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    trustTheTestCa(*ca);
    auto peer = PeerServer::Start({"/usr/bin/python3", EMAIL_AIOSMTPD_PEER, ca->serverCert, ca->serverKey,
                                   "mailer@velmora.test", "s3cret pass"});
    ASSERT_TRUE(peer.has_value()) << peer.error().Message();
    const auto ready = (*peer)->ReadLine(20s);
    ASSERT_TRUE(ready && ready->starts_with("READY ")) << "the peer did not start";
    const std::string address = "127.0.0.1:" + ready->substr(6);

    const std::string body = "<p>Gr\xc3\xbc\xc3\x9f" "e</p>\n.\n..two dots\nlast";
    const std::string header = "Subject: interop\r\nTo: ann@y.test\r\n\r\n";
    const std::array<std::string_view, 2> message = {header, body};
    const std::array<std::string_view, 1> recipients = {"ann@y.test"};
    const base::HostPort server = base::ParseHostPort(address).value();
    const smtp::Submission submission{{server.Host, server.Port, address},
                                      {"", "mailer@velmora.test", "s3cret pass", "127.0.0.1"},
                                      "mailer@velmora.test", recipients, message};
    smtp::TimeLimits limits;
    limits.Command = 20s;
    limits.DataEnd = 20s;
    asio::io_context io;
    std::optional<base::Status> result;
    asio::co_spawn(io, smtp::SendMail(submission, limits), [&](std::exception_ptr, base::Status status) {
        result = std::move(status);
    });
    io.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().Message();

    const auto record = (*peer)->ReadLine(10s);
    ASSERT_TRUE(record.has_value()) << "the peer reported no message";
    EXPECT_EQ(field(*record, "login"), "mailer@velmora.test");
    EXPECT_EQ(field(*record, "mail_from"), "mailer@velmora.test");
    EXPECT_NE(record->find("\"rcpt_tos\": [\"ann@y.test\"]"), std::string::npos) << *record;
    EXPECT_EQ(base64Decode(field(*record, "content")),
              "Subject: interop\r\nTo: ann@y.test\r\n\r\n<p>Gr\xc3\xbc\xc3\x9f" "e</p>\r\n.\r\n..two dots\r\nlast\r\n");
}

// Messages as the sender makes them, to a server that offers neither 8BITMIME nor
// SMTPUTF8: every ASCII-addressed one is accepted, whatever its texts hold, and one to a
// non-ASCII address fails before MAIL as a fault of the request.
class StrictPeer : public testing::Test {
protected:
    void SetUp() override {
        const auto ca = rig::TestCa::FromEnvironment();
        ASSERT_TRUE(ca.has_value()) << ca.error().Message();
        trustTheTestCa(*ca);
        auto peer = PeerServer::Start({"/usr/bin/python3", EMAIL_AIOSMTPD_PEER, ca->serverCert, ca->serverKey,
                                       "mailer@velmora.test", "s3cret pass", "strict"});
        ASSERT_TRUE(peer.has_value()) << peer.error().Message();
        peer_ = std::move(*peer);
        const auto ready = peer_->ReadLine(20s);
        ASSERT_TRUE(ready && ready->starts_with("READY ")) << "the peer did not start";
        cfg_.SMTP.Host = "127.0.0.1";
        cfg_.SMTP.Port = ready->substr(6);
        cfg_.SMTP.Username = "mailer@velmora.test";
        cfg_.SMTP.Password = "s3cret pass";
        cfg_.SMTP.From = "Velmora <mailer@velmora.test>";
    }

    base::Status Send(std::string_view to, std::string_view subject, std::string_view html) {
        const email::Sender sender = email::NewSender(cfg_);
        asio::io_context io;
        std::optional<base::Status> result;
        // The key's text must outlive the send, which runs in io.run() below.
        const std::string keyBody = std::string(to) + std::string(subject);
        asio::co_spawn(io, sender.Send(to, subject, html, {std::nullopt, keyBody}),
                       [&](std::exception_ptr, base::Status status) { result = std::move(status); });
        io.run();
        return result.value_or(base::Fail("the send never finished"));
    }

    std::unique_ptr<PeerServer> peer_;
    config::Config cfg_;
};

TEST_F(StrictPeer, AcceptsEveryAsciiAddressedMessage) {
    // Emoji and bullets, a line of 2,000 characters, a bare CR and a NUL from a request field.
    const std::string html = "<p>\xF0\x9F\x8E\x89 Willkommen \xE2\x80\xA2 " + std::string(2000, 'x') +
                             "</p>\n<p>cr\rnul" + std::string(1, '\0') + "</p>\n";
    struct Case {
        std::string to;
        std::string subject;
    };
    for (const Case& c : {Case{"ada.lovelace@example.com", "Confirm your e-mail address"},
                          Case{"J\xC3\xBCrgen M\xC3\xBCller <juergen@example.com>", "Best\xC3\xA4tige deine Adresse \xE2\x9C\x85"},
                          Case{"Ada Lovelace <ada@example.com>", "Confirm your e-mail address"}}) {
        SCOPED_TRACE(c.to);
        const base::Status sent = Send(c.to, c.subject, html);
        ASSERT_TRUE(sent.has_value()) << sent.error().Message();
        const auto record = peer_->ReadLine(10s);
        ASSERT_TRUE(record.has_value()) << "the peer reported no message";
        const std::string content = base64Decode(field(*record, "content"));
        for (char ch : content) {
            ASSERT_TRUE(ch == '\r' || ch == '\n' || ch == '\t' || (ch >= ' ' && ch <= '~')) << "byte " << (ch & 0xFF);
        }
    }
}

TEST_F(StrictPeer, NonAsciiAddressFailsBeforeMailAsTheRequestsFault) {
    const base::Status sent = Send("j\xC3\xBCrgen@lernende.test", "s", "<p>hi</p>");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Message(),
              "smtp: the server does not offer SMTPUTF8, which the address \"j\xC3\xBCrgen@lernende.test\" needs");
    EXPECT_EQ(sent.error().Stage(), "address");
    EXPECT_FALSE(smtp::ServerAtFault(sent.error()));
}

}  // namespace
