#include "smtp/client.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "smtp/connection.hpp"
#include "smtp/data_encoder.hpp"
#include "smtp/tls_context.hpp"

namespace smtp {
namespace {

// The message is encoded and written a block at a time: each write has its own time
// limit, and a submission in flight holds one block rather than a whole encoded copy of
// its message (which matters with hundreds of workers). The block is held only while it
// is written, and is large enough for the platform's confirmation message (about 20 KB)
// to go out in one write.
constexpr std::size_t kDataBlockSize = 32 * 1024;
// Encoding at most doubles what it is fed, so a block fed small slices stays close to its
// size: it is written once it reaches it.
constexpr std::size_t kSliceSize = 512;
constexpr std::size_t kBlockCapacity = kDataBlockSize + 2 * kSliceSize + 8;

// Blocks are kept for the next submission rather than freed. Under load a freed block
// often lay at the top of the heap: the allocator gave that memory back to the system and
// the next submission faulted it in again: a tenth of the service's CPU, by perf.
// A thread keeps as many blocks as it ever had data writes in flight at once.
class BorrowedBlock {
public:
    BorrowedBlock() {
        if (spare().empty()) {
            text.reserve(kBlockCapacity);
            return;
        }
        text = std::move(spare().back());
        spare().pop_back();
    }
    ~BorrowedBlock() {
        text.clear();
        spare().push_back(std::move(text));
    }
    BorrowedBlock(const BorrowedBlock&) = delete;
    BorrowedBlock& operator=(const BorrowedBlock&) = delete;

    std::string text;

private:
    static std::vector<std::string>& spare() {
        thread_local std::vector<std::string> blocks;
        return blocks;
    }
};

asio::awaitable<base::Result<Reply>> exchange(Connection& connection, std::string_view command,
                                              Connection::Duration limit) {
    if (auto written = co_await connection.Write(command, limit); !written) co_return base::Fail(written.error());
    co_return co_await connection.ReadReply(limit);
}

// Where a submission stands towards a stop: before its final dot it is abandoned; once the
// dot is on its way the server may be taking the message, so its reply is awaited.
enum class Phase { BeforeDot, AwaitingDotReply, AfterDotReply };

// The block lives in this frame, so it is gone before the reply to the final dot (which
// may take minutes) is awaited. The phase moves on as the last block, the one with the
// dot, is handed to the socket: its bytes may reach the server before the write's end is
// seen here, and a stop in between must not take for abandoned what the server may take.
asio::awaitable<base::Status> writeData(Connection& connection, std::span<const std::string_view> message,
                                        Connection::Duration limit, Phase& phase) {
    DataEncoder encoder;
    BorrowedBlock borrowed;
    std::string& block = borrowed.text;
    for (std::string_view piece : message) {
        while (!piece.empty()) {
            const std::string_view slice = piece.substr(0, kSliceSize);
            encoder.Append(slice, block);
            piece.remove_prefix(slice.size());
            if (block.size() < kDataBlockSize) continue;
            if (auto written = co_await connection.Write(block, limit); !written) co_return written;
            block.clear();
        }
    }
    encoder.Finish(block);
    phase = Phase::AwaitingDotReply;
    co_return co_await connection.Write(block, limit);
}

asio::awaitable<base::Result<Reply>> sendData(Connection& connection, std::span<const std::string_view> message,
                                              const TimeLimits& limits, Phase& phase) {
    if (auto written = co_await writeData(connection, message, limits.DataBlock, phase); !written) {
        co_return base::Fail(written.error());
    }
    auto reply = co_await connection.ReadReply(limits.DataEnd);
    phase = Phase::AfterDotReply;
    co_return reply;
}

asio::awaitable<base::Status> startTls(Connection& connection, std::string_view serverName,
                                       Connection::Duration limit) {
    const auto context = ClientTlsContext();
    if (!context) co_return base::Fail(context.error());
    co_return co_await connection.StartTls(**context, serverName, limit);
}

}  // namespace

asio::awaitable<Action> Drive(Connection& connection, Session& session, Action action, const TimeLimits& limits,
                              StopSignal* stop) {
    Phase phase = Phase::BeforeDot;
    bool abandoned = false;
    // The stop closes the connection, which ends the wait under way at once, except the
    // wait for the reply to the final dot; after that reply, QUIT is not waited for either.
    const StopSignal::Registration woken(stop, [&] {
        if (phase == Phase::AwaitingDotReply) return;
        abandoned = phase == Phase::BeforeDot;
        connection.Close();
    });
    while (action.Kind != ActionKind::Finish && !abandoned) {
        const auto limit = limits.For(action.Wait);
        switch (action.Kind) {
            case ActionKind::Connect:
                action = session.OnConnected(co_await connection.Connect(action.Server, limit));
                break;
            case ActionKind::ReadReply:
                action = session.OnReply(co_await connection.ReadReply(limit));
                break;
            case ActionKind::Command:
                action = session.OnReply(co_await exchange(connection, action.Bytes, limit));
                break;
            case ActionKind::StartTls:
                action = session.OnTlsHandshake(co_await startTls(connection, action.Server.Host, limit));
                break;
            case ActionKind::SendData:
                action = session.OnReply(co_await sendData(connection, action.Message, limits, phase));
                if (stop != nullptr && stop->Triggered()) connection.Close();
                break;
            case ActionKind::Finish:
                break;
        }
    }
    // Whatever the session made of the closed connection, nothing was taken.
    if (abandoned) {
        action = Action{};
        action.Result = base::Fail(AbandonedAtStop());
    }
    co_return action;
}

asio::awaitable<base::Status> SendMail(Submission submission, TimeLimits limits, StopSignal* stop) {
    const auto connection = std::make_shared<Connection>(co_await asio::this_coro::executor);
    Session session(submission);
    Action action = co_await Drive(*connection, session, session.Begin(), limits, stop);
    co_await connection->Shutdown(limits.Command);
    co_return std::move(action.Result);
}

}  // namespace smtp
