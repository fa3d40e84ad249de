// The server on a real loopback socket, driven by plain blocking clients.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace {

using namespace std::chrono_literals;

// Far more than a client's small receive buffer and the server's send buffer hold together.
constexpr std::size_t kBigBody = 32 * 1024 * 1024;

// A connected client socket; reads give up after `wait` so that a broken server fails the
// test instead of hanging it.
class Client {
public:
    explicit Client(std::uint16_t port, std::chrono::seconds wait = 30s, int receiveBuffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval limit{.tv_sec = static_cast<time_t>(wait.count()), .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (receiveBuffer != 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }
    void Send(std::string_view bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Whether some bytes came before the wait ran out.
    bool ReadSome() const {
        char buffer[4096];
        return ::recv(fd_, buffer, sizeof buffer, 0) > 0;
    }

    // Everything up to the server's close; nothing when the wait ran out first.
    std::optional<std::string> ReadToEnd() const {
        std::string all;
        char buffer[4096];
        while (true) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0) return all;
            if (got < 0) return errno == ECONNRESET ? std::optional(all) : std::nullopt;
            all.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// The server on an io_context of its own thread, as the service runs it on its io loop.
class ServerTest : public testing::Test {
protected:
    void Start(http::ServerLimits limits) {
        auto listening = http::Server::Listen(io_.get_executor(), "127.0.0.1", 0,
                                              [](const http::Request& request) {
                                                  http::Response response;
                                                  response.Body = "path " + request.Path + "\n";
                                                  // More than the socket buffers take.
                                                  if (request.Path == "/big") response.Body.resize(kBigBody, 'x');
                                                  return response;
                                              },
                                              limits);
        ASSERT_TRUE(listening) << listening.error().Message();
        server_ = *listening;
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        if (server_) asio::post(io_, [server = server_] { server->Close(); });
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::shared_ptr<http::Server> server_;
    std::thread thread_;
};

TEST_F(ServerTest, AnswersOneRequestPerConnection) {
    Start({});
    for (const char* method : {"GET", "HEAD"}) {
        Client client(server_->Port());
        ASSERT_TRUE(client.Connected());
        client.Send(std::string(method) + " /healthz?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
        const auto answer = client.ReadToEnd();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
        EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos);
        EXPECT_EQ(answer->ends_with("\r\n\r\npath /healthz\n"), std::string(method) == "GET") << *answer;
    }
}

TEST_F(ServerTest, RefusesBadRequestsWithTheirStatus) {
    Start({});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"POST /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 "},
        {"GET /metrics\r\n", "HTTP/1.1 400 "},
        {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), "HTTP/1.1 431 "},
    };
    for (const auto& [request, status] : cases) {
        Client client(server_->Port());
        client.Send(request);
        const auto answer = client.ReadToEnd();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with(status)) << *answer;
    }
}

// A client that has not sent a whole request when its time for one is up is closed, with
// a part of a request line or with nothing at all; one that sent its request in time is
// answered.
TEST_F(ServerTest, ClosesAClientWithoutAWholeRequestWhenItsTimeIsUp) {
    Start({.MaxConnections = 8, .RequestTime = 300ms, .ExchangeTime = 60s});
    Client silent(server_->Port());
    Client trickling(server_->Port());
    Client prompt(server_->Port());
    trickling.Send("G");
    trickling.Send("E");
    prompt.Send("GET /prompt HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto nothing = silent.ReadToEnd();
    const auto cut = trickling.ReadToEnd();
    const auto answer = prompt.ReadToEnd();
    ASSERT_TRUE(nothing);
    ASSERT_TRUE(cut);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*nothing, "");
    EXPECT_EQ(*cut, "");
    EXPECT_TRUE(answer->ends_with("path /prompt\n")) << *answer;
}

// With every slot taken, a newcomer closes the connection that has waited longest
// without a whole request, and is answered; the others are left alone.
TEST_F(ServerTest, NewcomerClosesTheOldestConnectionWithoutARequest) {
    Start({.MaxConnections = 2, .RequestTime = 60s, .ExchangeTime = 60s});
    Client oldest(server_->Port());
    Client younger(server_->Port());
    oldest.Send("GET / HTTP/1.1\r\n");
    Client newcomer(server_->Port());
    newcomer.Send("GET /new HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto answer = newcomer.ReadToEnd();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ends_with("path /new\n")) << *answer;
    const auto closed = oldest.ReadToEnd();
    ASSERT_TRUE(closed) << "the oldest connection was kept open";
    EXPECT_EQ(*closed, "");
    younger.Send("GET /younger HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto kept = younger.ReadToEnd();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->ends_with("path /younger\n")) << *kept;
}

// A connection whose answer is being written is not closed for a newcomer: with every
// slot so taken, the newcomer is closed at once.
TEST_F(ServerTest, NewcomerIsClosedWhenEveryConnectionIsBeingAnswered) {
    Start({.MaxConnections = 1, .RequestTime = 60s, .ExchangeTime = 60s});
    Client reader(server_->Port(), 30s, 4096);
    reader.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
    // Its first bytes show the answer under way; unread, the rest holds the write up.
    ASSERT_TRUE(reader.ReadSome()) << "no answer began";
    Client newcomer(server_->Port());
    newcomer.Send("GET /new HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto refused = newcomer.ReadToEnd();
    ASSERT_TRUE(refused) << "the newcomer was kept open";
    EXPECT_EQ(*refused, "");
}

TEST(ServerListen, NamesTheAddressInItsErrors) {
    asio::io_context io;
    auto first = http::Server::Listen(io.get_executor(), "127.0.0.1", 0, {});
    ASSERT_TRUE(first) << first.error().Message();
    const std::string port = std::to_string((*first)->Port());
    const auto taken = http::Server::Listen(io.get_executor(), "127.0.0.1", (*first)->Port(), {});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().Message(), "listen on 127.0.0.1:" + port + ": Address already in use");
    const auto named = http::Server::Listen(io.get_executor(), "localhost", 9464, {});
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().Message(), "listen on localhost:9464: not an IP address");
    auto v6 = http::Server::Listen(io.get_executor(), "[::1]", 0, {});
    ASSERT_TRUE(v6) << v6.error().Message();
    (*first)->Close();
    (*v6)->Close();
}

}  // namespace
