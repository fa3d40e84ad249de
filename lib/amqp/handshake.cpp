#include "amqp/handshake.hpp"

#include <system_error>
#include <vector>

#include <asio/error.hpp>

#include "amqp/frame.hpp"
#include "amqp/opening.hpp"
#include "amqp/tls_config.hpp"
#include "base/wipe.hpp"
#include "io/deadline.hpp"

namespace amqp::detail {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// One opening in progress over one transport.
class Handshake {
public:
    Handshake(Transport& transport, const io::Deadline& deadline, Opening& opening)
        : transport_(transport), deadline_(deadline), opening_(opening) {}

    // Sends the protocol header and reads until open-ok; any bytes after it go to `unread`.
    asio::awaitable<base::Status> Run(std::string& unread) {
        std::error_code error;
        co_await transport_.WriteAll(asio::buffer(opening_.Begin()), error);
        if (error) co_return base::Fail(failure(error));
        FrameReader frames(kFrameMinSize);
        std::vector<char> buffer(kReadChunk);
        while (true) {
            const std::size_t count = co_await transport_.ReadSome(asio::buffer(buffer), error);
            if (error) co_return base::Fail(failure(error));
            std::string_view bytes(buffer.data(), count);
            while (!bytes.empty()) {
                auto used = frames.Consume(bytes);
                if (!used) co_return base::Fail(opening_.FailureFor(used.error().ToError()));
                bytes.remove_prefix(*used);
                if (!frames.HasFrame()) continue;
                std::string reply;
                auto opened = opening_.OnFrame(frames.TakeFrame(), reply);
                if (!opened) co_return base::Fail(opened.error());
                if (!reply.empty()) co_await transport_.WriteAll(asio::buffer(reply), error);
                base::Wipe(reply);  // a start-ok in it carries the credentials
                if (error) co_return base::Fail(failure(error));
                if (*opened) {
                    unread.assign(bytes);
                    co_return base::Status{};
                }
            }
        }
    }

private:
    // Closing the socket at the deadline fails the pending operation as cancelled; the
    // deadline is the cause to report.
    base::Error failure(const std::error_code& error) const {
        return opening_.FailureFor(IoError(deadline_.Expired() ? asio::error::timed_out : error).ToError());
    }

    Transport& transport_;
    const io::Deadline& deadline_;
    Opening& opening_;
};

}  // namespace

asio::awaitable<base::Result<Opened>> RunOpening(asio::ip::tcp::socket socket,
                                                 std::unique_ptr<asio::ssl::context> tls, const URI& uri,
                                                 std::string_view locale) {
    Opened opened{.Stream = std::make_unique<Transport>(std::move(socket)), .Tuned = {}, .Unread = {}};
    Transport& transport = *opened.Stream;
    // One deadline from the standing TCP connection to open-ok, TLS handshake included.
    // Declared after the transport, so it is disarmed before the transport can go.
    io::Deadline deadline(transport.Executor(), uri.ConnectionTimeout, [&transport] { transport.Close(); });
    if (tls) {
        auto secured = co_await transport.StartTls(std::move(tls), TlsServerName(uri));
        if (!secured && deadline.Expired())
            co_return base::Fail("TLS handshake with " + TlsServerName(uri) + ": " +
                                 IoError(asio::error::timed_out).Reason);
        if (!secured) co_return base::Fail(secured.error());
    }
    Opening opening(SettingsFrom(uri, locale));
    Handshake handshake(transport, deadline, opening);
    auto done = co_await handshake.Run(opened.Unread);
    deadline.Cancel();
    if (!done) {
        transport.Close();
        co_return base::Fail(done.error());
    }
    opened.Tuned = opening.Tuned();
    co_return opened;
}

asio::awaitable<base::Result<Opened>> Dial(const URI& uri, std::string_view locale) {
    std::unique_ptr<asio::ssl::context> tls;
    if (uri.UsesTLS()) {
        auto context = MakeTlsContext(uri);
        if (!context) co_return base::Fail(context.error());
        tls = std::move(*context);
    }
    auto socket = co_await ConnectTcp(uri.Host, uri.Port, uri.ConnectionTimeout);
    if (!socket) co_return base::Fail(socket.error());
    co_return co_await RunOpening(std::move(*socket), std::move(tls), uri, locale);
}

}  // namespace amqp::detail
