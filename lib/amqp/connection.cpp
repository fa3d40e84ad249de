#include "amqp/connection.hpp"

#include "amqp/engine.hpp"
#include "amqp/uri.hpp"

namespace amqp {

asio::awaitable<base::Result<std::shared_ptr<Connection>>> Connection::Open(std::string_view url,
                                                                            std::string_view locale,
                                                                            ConnectionLimits limits) {
    auto uri = ParseURI(url);
    if (!uri) co_return base::Fail(uri.error());
    co_return co_await Open(*uri, locale, limits);
}

asio::awaitable<base::Result<std::shared_ptr<Connection>>> Connection::Open(const URI& uri, std::string_view locale,
                                                                            ConnectionLimits limits) {
    auto engine = co_await detail::Engine::Open(uri, locale, limits.MaxBodySize);
    if (!engine) co_return base::Fail(engine.error());
    co_return std::make_shared<Connection>(std::move(*engine));
}

Connection::Connection(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}

asio::awaitable<base::Result<std::shared_ptr<Channel>>> Connection::OpenChannel() {
    auto channel = co_await engine_->OpenChannel();
    if (!channel) co_return base::Fail(channel.error().ToError());
    co_return std::make_shared<Channel>(engine_, *channel);
}

asio::awaitable<base::Status> Connection::Close() {
    const method::ConnectionClose close{
        .ReplyCode = kReplySuccess, .ReplyText = "kthxbai", .FailingClassId = 0, .FailingMethodId = 0};
    auto reply = co_await engine_->Call(0, close);
    if (!reply) co_return base::Fail(reply.error().ToError());
    co_return base::Status{};
}

bool Connection::IsClosed() const { return engine_->IsClosed(); }
bool Connection::IsBlocked() const { return engine_->IsBlocked(); }
void Connection::OnBlockedChange(std::function<void(bool, const std::string&)> handler) {
    engine_->OnBlockedChange(std::move(handler));
}
const Tuning& Connection::Tuned() const { return engine_->Tuned(); }

}  // namespace amqp
