#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "amqp/delivery_stream.hpp"
#include "amqp/table.hpp"
#include "base/error.hpp"

namespace amqp {

namespace detail {
class Engine;
}

struct QueueDeclareOptions {
    bool Passive = false;
    bool Durable = false;
    bool Exclusive = false;
    bool AutoDelete = false;
};

// The broker's answer to queue.declare.
struct QueueInfo {
    std::string Name;
    std::uint32_t MessageCount = 0;
    std::uint32_t ConsumerCount = 0;
};

struct PublishOptions {
    // The broker returns a message no queue takes, and on a channel in confirm mode the
    // publish then fails, instead of the message vanishing with a positive confirm.
    bool Mandatory = false;
};

struct ConsumeOptions {
    bool AutoAck = false;  // false: every delivery must be acknowledged or rejected
    bool Exclusive = false;
    bool NoLocal = false;
};

// One AMQP channel of a Connection, obtained from Connection::OpenChannel().
//
// Threading rule of this library: every call is made from coroutines running on the one
// thread that runs the connection's io_context; nothing here takes a lock. Within that rule
// any number of tasks may call a Channel at the same time: each method goes onto the
// connection's single write queue whole, so the frames of two methods never interleave,
// and calls that wait for a reply are answered in the order they were sent.
//
// Every call returns an error (printed "Exception (<code>) Reason: <quoted reason>"):
//  - 504 "channel/connection is not open" once the channel or its connection is closed;
//  - the broker's own code and text when the broker closes the channel or the connection
//    in answer (the channel, or the connection, is then closed);
//  - the connection's failure (I/O error, missed heartbeats) when it is lost meanwhile.
class Channel {
public:
    Channel(std::shared_ptr<detail::Engine> engine, std::uint16_t id);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    std::uint16_t Id() const { return id_; }

    // queue.declare with the given flags and arguments (no-wait false); waits for declare-ok.
    // A name longer than 255 bytes is refused before anything is sent.
    asio::awaitable<base::Result<QueueInfo>> QueueDeclare(std::string_view name,
                                                          QueueDeclareOptions options = {},
                                                          Table arguments = {});

    // basic.qos; waits for qos-ok.
    asio::awaitable<base::Status> Qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global);

    // basic.consume (no-wait false); waits for consume-ok. An empty consumerTag makes the
    // client choose one: "ctag-" + the program name as invoked + "-" + a sequence number
    // that starts at 1 for the process and grows by one per consumer (a fixed short name
    // stands in for the program name when the tag would pass 255 bytes).
    // Every delivery for the consumer reaches the returned stream, in the broker's order,
    // from the moment consume-ok arrives.
    asio::awaitable<base::Result<std::shared_ptr<DeliveryStream>>> Consume(std::string_view queue,
                                                                            std::string_view consumerTag,
                                                                            ConsumeOptions options = {},
                                                                            Table arguments = {});

    // basic.ack / basic.nack of one delivery (or, with `multiple`, of every delivery up to
    // it). Completes once the method has been written to the connection; the broker sends
    // no reply.
    asio::awaitable<base::Status> Ack(std::uint64_t deliveryTag, bool multiple);
    asio::awaitable<base::Status> Nack(std::uint64_t deliveryTag, bool multiple, bool requeue);

    // confirm.select; waits for select-ok. From then on every Publish waits for the
    // broker's confirmation.
    asio::awaitable<base::Status> ConfirmSelect();

    // basic.publish of one message with its properties. In confirm mode completes once the
    // broker has taken it (for a durable queue and a persistent message: written to disk),
    // and fails when it is not known to be in a queue: nacked, returned (mandatory), or the
    // channel or the connection lost first. Otherwise completes once it was written.
    asio::awaitable<base::Status> Publish(std::string_view exchange, std::string_view routingKey,
                                          const Properties& properties, std::string_view body,
                                          PublishOptions options = {});

    // basic.get; waits for the answer: the next message of the queue, or nullopt when the
    // queue is empty. With noAck false the message is held until acknowledged or
    // rejected, like a delivery (its ConsumerTag is empty). A body over the connection's
    // limit fails the call with 311 and leaves the message held.
    asio::awaitable<base::Result<std::optional<Delivery>>> Get(std::string_view queue, bool noAck);

    // channel.close (200, empty text, class and method 0); waits for close-ok. When the
    // channel is already closed nothing is sent and 504 is returned. Ends the streams of
    // this channel's consumers.
    asio::awaitable<base::Status> Close();

    // True once closed by Close(), by the broker, or with the connection.
    bool IsClosed() const;

private:
    std::shared_ptr<detail::Engine> engine_;
    std::uint16_t id_;
};

}  // namespace amqp
