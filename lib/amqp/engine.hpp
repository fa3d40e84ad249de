#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "amqp/delivery_stream.hpp"
#include "amqp/error.hpp"
#include "amqp/frame.hpp"
#include "amqp/heartbeat.hpp"
#include "amqp/method.hpp"
#include "amqp/handshake.hpp"
#include "amqp/session.hpp"
#include "amqp/transport.hpp"
#include "amqp/tuning.hpp"
#include "amqp/uri.hpp"
#include "base/error.hpp"
#include "io/wake_event.hpp"

namespace amqp::detail {

// For tests: when set, each of the connection's tasks calls it with its name ("reader",
// "writer", "heartbeat") every time it wakes, so a test can make one of them fail.
inline std::function<void(std::string_view task)> TaskProbe;

// The running connection, once its opening is done (handshake.hpp): it owns the socket and
// runs the client's own tasks on the connection's executor, all of them on its one thread:
//  - the reader, which assembles frames and hands them to the Session;
//  - the writer, the single owner of socket writes, which drains one queue of whole
//    methods and heartbeats;
//  - the heartbeat keeper, on its own timer whatever the users of the connection are doing.
// Users' calls put their method on the queue and wait for the Session's answer.
//
// A task that fails (an exception: memory exhausted, a fault of ours) gives the connection
// up with that failure as the reason, like a lost socket, so nobody waits on a dead task;
// if even that fails, the process ends with a fatal line.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    // Dials the broker (see Dial), then runs the connection.
    static asio::awaitable<base::Result<std::shared_ptr<Engine>>> Open(const URI& uri, std::string_view locale,
                                                                       std::uint64_t maxBodySize = kDefaultMaxBodySize);

    // Takes over a connection whose opening is done; Start() starts its tasks.
    Engine(Opened opened, std::uint64_t maxBodySize);
    void Start();

    // A method the broker answers; waits for the answer.
    asio::awaitable<Expected<Method>> Call(std::uint16_t channel, Method request);
    // A method the broker does not answer; waits until it has been written.
    asio::awaitable<Expected<void>> Send(std::uint16_t channel, Method message);
    asio::awaitable<Expected<std::uint16_t>> OpenChannel();
    // basic.publish with its content; on a channel in confirm mode waits for the broker's
    // confirmation, otherwise until it has been written.
    asio::awaitable<Expected<void>> Publish(std::uint16_t channel, method::BasicPublish publish,
                                            const Properties& properties, std::string_view body);

    // Deliveries for (channel, consumer tag) go to `stream` from now on.
    void AddStream(std::uint16_t channel, const std::string& consumerTag, std::shared_ptr<DeliveryStream> stream);
    void RemoveStream(std::uint16_t channel, const std::string& consumerTag);

    bool IsClosed() const { return closed_.has_value(); }
    bool ChannelIsOpen(std::uint16_t channel) const { return session_.ChannelIsOpen(channel); }
    bool IsBlocked() const { return blocked_; }
    // Called at connection.blocked (true, with the broker's reason) and connection.unblocked.
    void OnBlockedChange(std::function<void(bool blocked, const std::string& reason)> handler) {
        onBlockedChange_ = std::move(handler);
    }
    const Tuning& Tuned() const { return tuned_; }
    const asio::any_io_executor& Executor() const { return executor_; }

private:
    template <class T>
    class Pending;
    using PendingCall = Pending<Expected<Method>>;
    using PendingConfirm = Pending<Expected<void>>;
    using StreamKey = std::pair<std::uint16_t, std::string>;

    // Each task holds the engine alive in its own frame until it ends, whoever else lets go.
    asio::awaitable<void> readLoop(std::shared_ptr<Engine> keepAlive);
    asio::awaitable<void> writeLoop(std::shared_ptr<Engine> keepAlive);
    asio::awaitable<void> heartbeatLoop(std::shared_ptr<Engine> keepAlive);
    // The completion of a task: a failure ends the connection.
    std::function<void(std::exception_ptr)> whenEnded(std::string_view task);
    void taskFailed(std::string_view task, std::exception_ptr failure) noexcept;

    base::Status feed(std::string_view bytes);
    void afterSession();
    void enqueue(std::string_view bytes);
    void startWriter();
    void dispatch(Event event);
    void onCallDone(event::CallDone done);
    void onConnectionClosed(const Error& reason);
    void finishStreams(std::optional<std::uint16_t> channel, bool drain, const std::string& reason);
    void lose(const Error& reason);
    asio::awaitable<Expected<void>> written(std::uint64_t end);

    asio::any_io_executor executor_;
    std::unique_ptr<Transport> transport_;
    FrameReader frames_;
    std::string unread_;  // bytes read with open-ok that belong to the session
    Session session_;
    Tuning tuned_;
    HeartbeatClock heartbeat_;
    asio::steady_timer heartbeatTimer_;

    std::string queued_;    // bytes waiting for the writer
    std::string inFlight_;  // the bytes being written; trades places with queued_
    bool writing_ = false;
    // Send() waits until writtenTotal_ passes the end of its method in the queue, or the
    // transport is lost; written_ wakes the tasks in Send() after each write and the loss.
    std::uint64_t queuedTotal_ = 0;
    std::uint64_t writtenTotal_ = 0;
    io::WakeEvent written_;
    std::optional<Error> writeLost_;

    std::map<CallId, std::shared_ptr<PendingCall>> calls_;
    std::map<std::pair<std::uint16_t, std::uint64_t>, std::shared_ptr<PendingConfirm>> confirms_;
    std::map<StreamKey, std::shared_ptr<DeliveryStream>> streams_;
    std::optional<Error> closed_;  // why the connection is gone; what later calls report
    bool blocked_ = false;
    std::function<void(bool, const std::string&)> onBlockedChange_;
};

}  // namespace amqp::detail
