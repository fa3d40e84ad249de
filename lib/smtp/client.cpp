#include "smtp/client.hpp"

#include <algorithm>
#include <memory>

#include <asio/this_coro.hpp>

#include "smtp/connection.hpp"
#include "smtp/tls_context.hpp"

namespace smtp {
namespace {

// The message goes out in blocks so that each write has its own time limit.
constexpr std::size_t kDataBlockSize = 64 * 1024;

asio::awaitable<base::Result<Reply>> exchange(Connection& connection, std::string_view command,
                                              Connection::Duration limit) {
    if (auto written = co_await connection.Write(command, limit); !written) co_return base::Fail(written.error());
    co_return co_await connection.ReadReply(limit);
}

asio::awaitable<base::Result<Reply>> sendData(Connection& connection, std::string_view data,
                                              const TimeLimits& limits) {
    for (std::size_t offset = 0; offset < data.size(); offset += kDataBlockSize) {
        const std::string_view block = data.substr(offset, std::min(kDataBlockSize, data.size() - offset));
        if (auto written = co_await connection.Write(block, limits.dataBlock); !written) {
            co_return base::Fail(written.error());
        }
    }
    co_return co_await connection.ReadReply(limits.dataEnd);
}

asio::awaitable<base::Status> startTls(Connection& connection, std::string_view serverName,
                                       Connection::Duration limit) {
    const auto context = ClientTlsContext();
    if (!context) co_return base::Fail(context.error());
    co_return co_await connection.StartTls(**context, serverName, limit);
}

}  // namespace

asio::awaitable<base::Status> SendMail(Submission submission, TimeLimits limits) {
    const auto connection = std::make_shared<Connection>(co_await asio::this_coro::executor);
    Session session(submission);
    Action action = session.Begin();
    while (action.kind != Action::Kind::Finish) {
        const auto limit = limits.For(action.wait);
        switch (action.kind) {
            case Action::Kind::Connect:
                action = session.OnConnected(co_await connection->Connect(action.host, action.port, limit));
                break;
            case Action::Kind::ReadReply:
                action = session.OnReply(co_await connection->ReadReply(limit));
                break;
            case Action::Kind::Command:
                action = session.OnReply(co_await exchange(*connection, action.bytes, limit));
                break;
            case Action::Kind::StartTls:
                action = session.OnTlsHandshake(co_await startTls(*connection, action.host, limit));
                break;
            case Action::Kind::SendData:
                action = session.OnReply(co_await sendData(*connection, action.bytes, limits));
                break;
            case Action::Kind::Finish:
                break;
        }
    }
    connection->Close();
    co_return std::move(action.result);
}

}  // namespace smtp
