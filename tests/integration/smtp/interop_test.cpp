// The client against a third-party SMTP server (aiosmtpd) that requires STARTTLS and
// offers AUTH PLAIN only over TLS.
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

#include "rig/test_ca.hpp"
#include "smtp/client.hpp"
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
    const smtp::Submission submission{address, {"", "mailer@velmora.test", "s3cret pass", "127.0.0.1"},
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

}  // namespace
