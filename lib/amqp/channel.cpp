#include "amqp/channel.hpp"

#include "amqp/byte_writer.hpp"
#include "amqp/consumer_tag.hpp"
#include "amqp/engine.hpp"

namespace amqp {
namespace {

// Names travel in short strings; refusing a long one here says which name it was,
// where the encoder could only say that some field did not fit.
base::Status fitsShortString(std::string_view what, std::string_view name) {
    if (name.size() <= kShortStringMax) return {};
    std::string text(what);
    text.append(" must be at most ").append(std::to_string(kShortStringMax));
    text.append(" bytes, got ").append(std::to_string(name.size()));
    return base::Fail(std::move(text));
}

}  // namespace

Channel::Channel(std::shared_ptr<detail::Engine> engine, std::uint16_t id) : engine_(std::move(engine)), id_(id) {}

asio::awaitable<base::Result<QueueInfo>> Channel::QueueDeclare(std::string_view name, QueueDeclareOptions options,
                                                               Table arguments) {
    if (auto fits = fitsShortString("queue name", name); !fits) co_return base::Fail(fits.error());
    const method::QueueDeclare declare{
        .Queue = std::string(name),
        .Passive = options.Passive,
        .Durable = options.Durable,
        .Exclusive = options.Exclusive,
        .AutoDelete = options.AutoDelete,
        .NoWait = false,
        .Arguments = std::move(arguments),
    };
    auto reply = co_await engine_->Call(id_, declare);
    if (!reply) co_return base::Fail(reply.error().ToError());
    const auto& ok = std::get<method::QueueDeclareOk>(*reply);
    co_return QueueInfo{.Name = ok.Queue, .MessageCount = ok.MessageCount, .ConsumerCount = ok.ConsumerCount};
}

asio::awaitable<base::Status> Channel::Qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global) {
    const method::BasicQos qos{.PrefetchSize = prefetchSize, .PrefetchCount = prefetchCount, .Global = global};
    auto reply = co_await engine_->Call(id_, qos);
    if (!reply) co_return base::Fail(reply.error().ToError());
    co_return base::Status{};
}

asio::awaitable<base::Result<std::shared_ptr<DeliveryStream>>> Channel::Consume(std::string_view queue,
                                                                                std::string_view consumerTag,
                                                                                ConsumeOptions options,
                                                                                Table arguments) {
    const std::string tag = consumerTag.empty() ? NextConsumerTag() : std::string(consumerTag);
    if (auto fits = fitsShortString("queue name", queue); !fits) co_return base::Fail(fits.error());
    if (auto fits = fitsShortString("consumer tag", tag); !fits) co_return base::Fail(fits.error());
    // The stream is in place before basic.consume leaves, so no delivery can miss it.
    auto stream = std::make_shared<DeliveryStream>(engine_->Executor());
    engine_->AddStream(id_, tag, stream);
    const method::BasicConsume consume{
        .Queue = std::string(queue),
        .ConsumerTag = tag,
        .NoLocal = options.NoLocal,
        .NoAck = options.AutoAck,
        .Exclusive = options.Exclusive,
        .NoWait = false,
        .Arguments = std::move(arguments),
    };
    auto reply = co_await engine_->Call(id_, consume);
    if (!reply) {
        engine_->RemoveStream(id_, tag);
        co_return base::Fail(reply.error().ToError());
    }
    co_return stream;
}

asio::awaitable<base::Status> Channel::Ack(std::uint64_t deliveryTag, bool multiple) {
    const method::BasicAck ack{.DeliveryTag = deliveryTag, .Multiple = multiple};
    auto sent = co_await engine_->Send(id_, ack);
    if (!sent) co_return base::Fail(sent.error().ToError());
    co_return base::Status{};
}

asio::awaitable<base::Status> Channel::Nack(std::uint64_t deliveryTag, bool multiple, bool requeue) {
    const method::BasicNack nack{.DeliveryTag = deliveryTag, .Multiple = multiple, .Requeue = requeue};
    auto sent = co_await engine_->Send(id_, nack);
    if (!sent) co_return base::Fail(sent.error().ToError());
    co_return base::Status{};
}

asio::awaitable<base::Status> Channel::ConfirmSelect() {
    auto reply = co_await engine_->Call(id_, method::ConfirmSelect{});
    if (!reply) co_return base::Fail(reply.error().ToError());
    co_return base::Status{};
}

asio::awaitable<base::Status> Channel::Publish(std::string_view exchange, std::string_view routingKey,
                                               const Properties& properties, std::string_view body,
                                               PublishOptions options) {
    if (auto fits = fitsShortString("exchange name", exchange); !fits) co_return base::Fail(fits.error());
    if (auto fits = fitsShortString("routing key", routingKey); !fits) co_return base::Fail(fits.error());
    const method::BasicPublish publish{
        .Exchange = std::string(exchange), .RoutingKey = std::string(routingKey), .Mandatory = options.Mandatory};
    auto published = co_await engine_->Publish(id_, publish, properties, body);
    if (!published) co_return base::Fail(published.error().ToError());
    co_return base::Status{};
}

asio::awaitable<base::Result<std::optional<Delivery>>> Channel::Get(std::string_view queue, bool noAck) {
    if (auto fits = fitsShortString("queue name", queue); !fits) co_return base::Fail(fits.error());
    // Locals rather than temporaries around co_await and co_return: g++ 12 destroys some
    // temporaries of a coroutine's aggregate initialisers twice.
    const method::BasicGet get{.Queue = std::string(queue), .NoAck = noAck};
    auto reply = co_await engine_->Call(id_, get);
    if (!reply) co_return base::Fail(reply.error().ToError());
    std::optional<Delivery> message;
    if (auto* got = std::get_if<method::BasicGetOk>(&*reply)) {
        message.emplace();
        message->DeliveryTag = got->DeliveryTag;
        message->Redelivered = got->Redelivered;
        message->Exchange = std::move(got->Exchange);
        message->RoutingKey = std::move(got->RoutingKey);
        message->Properties = std::move(got->Properties);
        message->Body = std::move(got->Body);
    }
    co_return message;
}

asio::awaitable<base::Status> Channel::Close() {
    const method::ChannelClose close{
        .ReplyCode = kReplySuccess, .ReplyText = "", .FailingClassId = 0, .FailingMethodId = 0};
    auto reply = co_await engine_->Call(id_, close);
    if (!reply) co_return base::Fail(reply.error().ToError());
    co_return base::Status{};
}

bool Channel::IsClosed() const { return !engine_->ChannelIsOpen(id_); }

}  // namespace amqp
