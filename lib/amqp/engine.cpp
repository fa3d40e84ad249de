#include "amqp/engine.hpp"

#include <array>
#include <chrono>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "io/wake_event.hpp"

namespace amqp::detail {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& thrown) {
        return thrown.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

// An outcome that the reader hands to the task waiting for it: a call's reply in Call()
// and OpenChannel(), a publish's confirmation in Publish(). The first one set counts.
template <class T>
class Engine::Pending {
public:
    explicit Pending(const asio::any_io_executor& executor) : ready_(executor) {}
    void Set(T outcome) {
        if (outcome_) return;
        outcome_ = std::move(outcome);
        ready_.WakeAll();
    }
    asio::awaitable<T> Wait() {
        while (!outcome_) co_await ready_.Wait();
        co_return std::move(*outcome_);
    }

private:
    io::WakeEvent ready_;
    std::optional<T> outcome_;
};

Engine::Engine(Opened opened, std::uint64_t maxBodySize)
    : executor_(opened.Stream->Executor()),
      transport_(std::move(opened.Stream)),
      frames_(opened.Tuned.FrameMax, FrameCeilingFor(maxBodySize)),
      unread_(std::move(opened.Unread)),
      session_(opened.Tuned, maxBodySize),
      tuned_(opened.Tuned),
      heartbeat_(std::chrono::seconds(tuned_.Heartbeat), HeartbeatClock::Clock::now()),
      heartbeatTimer_(executor_),
      written_(executor_) {}

asio::awaitable<base::Result<std::shared_ptr<Engine>>> Engine::Open(const URI& uri, std::string_view locale,
                                                                    std::uint64_t maxBodySize) {
    auto opened = co_await Dial(uri, locale);
    if (!opened) co_return base::Fail(opened.error());
    auto engine = std::make_shared<Engine>(std::move(*opened), maxBodySize);
    engine->Start();
    co_return engine;
}

void Engine::Start() {
    asio::co_spawn(executor_, readLoop(shared_from_this()), whenEnded("reader"));
    if (heartbeat_.Enabled()) asio::co_spawn(executor_, heartbeatLoop(shared_from_this()), whenEnded("heartbeat"));
}

std::function<void(std::exception_ptr)> Engine::whenEnded(std::string_view task) {
    return [self = shared_from_this(), task](std::exception_ptr failure) {
        if (failure) self->taskFailed(task, failure);
    };
}

// The connection is given up as if its socket had gone; should that fail as well, what
// the connection's users were told can no longer be trusted, and the process ends.
void Engine::taskFailed(std::string_view task, std::exception_ptr failure) noexcept {
    const Error reason = TaskFailed(task, describe(failure));
    try {
        if (task == "writer") writing_ = false;
        lose(reason);
    } catch (...) {
        base::log::Fatal("AMQP connection given up: " + reason.Reason + "; ending it failed too: " +
                         describe(std::current_exception()));
    }
}

asio::awaitable<void> Engine::readLoop(std::shared_ptr<Engine> /*keepAlive*/) {
    if (auto fed = feed(std::exchange(unread_, {})); !fed) co_return;
    std::vector<char> buffer(kReadChunk);
    while (!closed_) {
        std::error_code error;
        const std::size_t count = co_await transport_->ReadSome(asio::buffer(buffer), error);
        if (TaskProbe) TaskProbe("reader");
        if (closed_) break;
        if (error) {
            lose(IoError(error));
            break;
        }
        if (auto fed = feed(std::string_view(buffer.data(), count)); !fed) break;
    }
}

// Hands every whole frame in `bytes` to the session, acting on its events frame by frame
// so that a delivery reaches its stream before anything that followed it.
base::Status Engine::feed(std::string_view bytes) {
    while (!bytes.empty() && !closed_) {
        auto used = frames_.Consume(bytes);
        if (!used) {
            lose(used.error());
            return base::Fail(used.error().ToError());
        }
        bytes.remove_prefix(*used);
        if (!frames_.HasFrame()) continue;
        heartbeat_.FrameReceived(HeartbeatClock::Clock::now());
        session_.OnFrame(frames_.TakeFrame());
        afterSession();
    }
    return {};
}

void Engine::afterSession() {
    if (session_.HasOutput()) {
        const std::size_t before = queued_.size();
        session_.MoveOutputTo(queued_);
        queuedTotal_ += queued_.size() - before;
        startWriter();
    }
    while (auto next = session_.NextEvent()) dispatch(std::move(*next));
}

void Engine::enqueue(std::string_view bytes) {
    queuedTotal_ += bytes.size();
    queued_.append(bytes);
    startWriter();
}

void Engine::startWriter() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(executor_, writeLoop(shared_from_this()), whenEnded("writer"));
}

asio::awaitable<void> Engine::writeLoop(std::shared_ptr<Engine> /*keepAlive*/) {
    while (!queued_.empty()) {
        if (TaskProbe) TaskProbe("writer");
        // The two buffers trade places, so each keeps its capacity from write to write.
        inFlight_.swap(queued_);
        std::error_code error;
        co_await transport_->WriteAll(asio::buffer(inFlight_), error);
        const std::size_t size = inFlight_.size();
        inFlight_.clear();
        if (error) {
            writing_ = false;
            lose(IoError(error));
            co_return;
        }
        writtenTotal_ += size;
        heartbeat_.FrameSent(HeartbeatClock::Clock::now());
        written_.WakeAll();
    }
    writing_ = false;
    // The last words of a closed connection (close-ok, or our close) are out: hang up.
    if (closed_) transport_->Close();
}

asio::awaitable<void> Engine::heartbeatLoop(std::shared_ptr<Engine> /*keepAlive*/) {
    while (!closed_) {
        heartbeatTimer_.expires_after(heartbeat_.CheckEvery());
        std::error_code error;
        co_await heartbeatTimer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
        if (TaskProbe) TaskProbe("heartbeat");
        if (closed_) break;
        const auto now = HeartbeatClock::Clock::now();
        if (heartbeat_.BrokerLost(now)) {
            lose(HeartbeatTimeout());
            break;
        }
        if (heartbeat_.ShouldSend(now)) enqueue(HeartbeatFrame());
    }
}

void Engine::dispatch(Event event) {
    if (auto* done = std::get_if<event::CallDone>(&event)) return onCallDone(std::move(*done));
    if (auto* delivered = std::get_if<event::Delivered>(&event)) {
        const auto found = streams_.find({delivered->Channel, delivered->Message.ConsumerTag});
        if (found != streams_.end()) found->second->Push(std::move(delivered->Message));
        return;
    }
    if (auto* cancelled = std::get_if<event::ConsumerCancelled>(&event)) {
        const auto found = streams_.find({cancelled->Channel, cancelled->ConsumerTag});
        if (found == streams_.end()) return;
        const std::shared_ptr<DeliveryStream> stream = std::move(found->second);
        streams_.erase(found);
        stream->Finish(true, "the broker cancelled the consumer");
        return;
    }
    if (auto* confirmed = std::get_if<event::Confirmed>(&event)) {
        const auto found = confirms_.find({confirmed->Channel, confirmed->Seq});
        if (found == confirms_.end()) return;
        found->second->Set(std::move(confirmed->Outcome));
        confirms_.erase(found);
        return;
    }
    if (auto* channelClosed = std::get_if<event::ChannelClosed>(&event)) {
        const std::string reason = channelClosed->ByBroker ? channelClosed->ByBroker->Text() : std::string();
        return finishStreams(channelClosed->Channel, false, reason);
    }
    if (auto* connectionClosed = std::get_if<event::ConnectionClosed>(&event))
        return onConnectionClosed(connectionClosed->Reason);
    if (auto* blocked = std::get_if<event::Blocked>(&event)) {
        blocked_ = true;
        if (onBlockedChange_) onBlockedChange_(true, blocked->Reason);
    }
    if (std::holds_alternative<event::Unblocked>(event)) {
        blocked_ = false;
        if (onBlockedChange_) onBlockedChange_(false, {});
    }
}

void Engine::onCallDone(event::CallDone done) {
    const auto found = calls_.find(done.Id);
    if (found == calls_.end()) return;
    found->second->Set(std::move(done.Reply));
    calls_.erase(found);
}

void Engine::onConnectionClosed(const Error& reason) {
    closed_ = reason;
    finishStreams(std::nullopt, false, reason.Text());
    heartbeatTimer_.cancel();
    // Whatever the session still had to say is written first; the writer then hangs up.
    if (!writing_) transport_->Close();
}

void Engine::finishStreams(std::optional<std::uint16_t> channel, bool drain, const std::string& reason) {
    // Taken out first: a stream's finish handler may call back into the engine.
    std::vector<std::shared_ptr<DeliveryStream>> finished;
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (channel && it->first.first != *channel) {
            ++it;
            continue;
        }
        finished.push_back(std::move(it->second));
        it = streams_.erase(it);
    }
    for (const auto& stream : finished) stream->Finish(drain, reason);
}

// The transport is gone: nothing more can be written, so everyone waiting learns why now.
// That holds after a close the broker began, too: its socket may go before our last
// words (close-ok, acks queued ahead of it) are out.
void Engine::lose(const Error& reason) {
    queued_.clear();
    if (!writeLost_) writeLost_ = closed_.value_or(reason);
    written_.WakeAll();
    if (!closed_) {
        session_.OnConnectionLost(reason);
        afterSession();
    }
    transport_->Close();
}

asio::awaitable<Expected<Method>> Engine::Call(std::uint16_t channel, Method request) {
    if (closed_) co_return std::unexpected(NotOpen());
    auto id = session_.Call(channel, request);
    if (!id) co_return std::unexpected(id.error());
    auto waiter = std::make_shared<PendingCall>(executor_);
    calls_.emplace(*id, waiter);
    afterSession();
    co_return co_await waiter->Wait();
}

asio::awaitable<Expected<void>> Engine::Send(std::uint16_t channel, Method message) {
    if (closed_) co_return std::unexpected(NotOpen());
    if (auto sent = session_.Send(channel, message); !sent) co_return sent;
    afterSession();
    co_return co_await written(queuedTotal_);
}

// Written once the writer's count passes `end`, the end of the caller's bytes in the queue.
asio::awaitable<Expected<void>> Engine::written(std::uint64_t end) {
    if (closed_ && !writing_) co_return std::unexpected(*closed_);
    while (writtenTotal_ < end) {
        if (writeLost_) co_return std::unexpected(*writeLost_);
        co_await written_.Wait();
    }
    co_return Expected<void>{};
}

asio::awaitable<Expected<void>> Engine::Publish(std::uint16_t channel, method::BasicPublish publish,
                                                const Properties& properties, std::string_view body) {
    if (closed_) co_return std::unexpected(NotOpen());
    auto seq = session_.Publish(channel, publish, properties, body);
    if (!seq) co_return std::unexpected(seq.error());
    if (*seq == 0) {
        afterSession();
        co_return co_await written(queuedTotal_);
    }
    auto waiter = std::make_shared<PendingConfirm>(executor_);
    confirms_.emplace(std::pair{channel, *seq}, waiter);
    afterSession();
    co_return co_await waiter->Wait();
}

asio::awaitable<Expected<std::uint16_t>> Engine::OpenChannel() {
    if (closed_) co_return std::unexpected(NotOpen());
    auto opening = session_.OpenChannel();
    if (!opening) co_return std::unexpected(opening.error());
    auto waiter = std::make_shared<PendingCall>(executor_);
    calls_.emplace(opening->second, waiter);
    afterSession();
    auto reply = co_await waiter->Wait();
    if (!reply) co_return std::unexpected(reply.error());
    co_return opening->first;
}

void Engine::AddStream(std::uint16_t channel, const std::string& consumerTag, std::shared_ptr<DeliveryStream> stream) {
    streams_[{channel, consumerTag}] = std::move(stream);
}

void Engine::RemoveStream(std::uint16_t channel, const std::string& consumerTag) {
    streams_.erase({channel, consumerTag});
}

}  // namespace amqp::detail
