#include "smtp/pool.hpp"

#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "smtp/client.hpp"
#include "smtp/connection.hpp"

namespace smtp {

struct ConnectionPool::Kept {
    Kept(const asio::any_io_executor& executor, const Submission& submission)
        : Connection(std::make_shared<smtp::Connection>(executor)), Session(submission), IdleTimer(executor) {}

    std::shared_ptr<smtp::Connection> Connection;
    smtp::Session Session;
    asio::steady_timer IdleTimer;
    std::uint64_t Sent = 0;    // transactions run on it, failed ones included
    std::uint64_t Parkings = 0;  // tells a stale idle wake-up from the current one
};

ConnectionPool::ConnectionPool(KeepAlive keep, TimeLimits limits, Note note, StopSignal* stop)
    : keep_(keep), limits_(limits), note_(std::move(note)), stop_(stop) {}

ConnectionPool::~ConnectionPool() {
    for (const auto& kept : idle_) {
        kept->IdleTimer.cancel();
        kept->Connection->Close();
    }
}

std::shared_ptr<ConnectionPool::Kept> ConnectionPool::take() {
    if (idle_.empty()) return nullptr;
    std::shared_ptr<Kept> kept = std::move(idle_.back());
    idle_.pop_back();
    ++kept->Parkings;
    kept->IdleTimer.cancel();
    return kept;
}

void ConnectionPool::park(std::shared_ptr<Kept> kept) {
    const std::uint64_t parking = ++kept->Parkings;
    kept->IdleTimer.expires_after(keep_.Idle);
    kept->IdleTimer.async_wait([weak = weak_from_this(), kept, parking](const std::error_code& error) {
        const auto self = weak.lock();
        if (error || !self || kept->Parkings != parking) return;
        std::erase(self->idle_, kept);
        self->spawnLeave(kept);
    });
    idle_.push_back(std::move(kept));
}

void ConnectionPool::spawnLeave(std::shared_ptr<Kept> kept) {
    ++leaving_;
    const auto executor = kept->IdleTimer.get_executor();
    asio::co_spawn(executor, leave(std::move(kept)), [self = shared_from_this()](std::exception_ptr failure) {
        --self->leaving_;
        if (self->leaving_ == 0 && self->quitsDone_ != nullptr) self->quitsDone_->WakeAll();
        if (failure) std::rethrow_exception(failure);
    });
}

asio::awaitable<void> ConnectionPool::leave(std::shared_ptr<Kept> kept) {
    TimeLimits limits = limits_;
    limits.Command = keep_.QuitLimit;
    co_await Drive(*kept->Connection, kept->Session, kept->Session.Quit(), limits);
    co_await kept->Connection->Shutdown(keep_.QuitLimit);
}

asio::awaitable<base::Status> ConnectionPool::Send(Submission submission) {
    submission.KeepAlive = true;
    bool reconnected = false;
    for (;;) {
        // After a kept connection turned out closed, the others parked as long may be too:
        // the message goes on a new one rather than trying them in turn.
        std::shared_ptr<Kept> kept = reconnected ? nullptr : take();
        Action action;
        if (kept) {
            action = kept->Session.Next(submission);
        } else {
            kept = std::make_shared<Kept>(co_await asio::this_coro::executor, submission);
            action = kept->Session.Begin();
        }
        action = co_await Drive(*kept->Connection, kept->Session, std::move(action), limits_, stop_);
        if (action.After == ActionAfter::Reconnect) {
            co_await kept->Connection->Shutdown(limits_.Command);
            reconnected = true;
            continue;
        }
        if (action.After != ActionAfter::Keep) {
            co_await kept->Connection->Shutdown(limits_.Command);
            co_return std::move(action.Result);
        }
        if (kept->Sent++ == 0 && note_) note_("SMTP connection opened to " + std::string(submission.Server.Name));
        // QUIT goes on while the caller moves on; Close waits for it.
        if (kept->Sent >= keep_.MaxMessages) {
            if (note_) note_("SMTP connection closed after " + std::to_string(kept->Sent) + " messages");
            spawnLeave(std::move(kept));
        } else if (closing_) {
            spawnLeave(std::move(kept));
        } else {
            park(std::move(kept));
        }
        co_return std::move(action.Result);
    }
}

asio::awaitable<void> ConnectionPool::Close() {
    const std::size_t count = co_await CloseUnnoted();
    if (count != 0 && note_) note_(ClosedAtStopLine(count));
}

asio::awaitable<std::size_t> ConnectionPool::CloseUnnoted() {
    closing_ = true;
    const std::size_t count = idle_.size();
    while (!idle_.empty()) spawnLeave(take());
    io::WakeEvent quitsDone(co_await asio::this_coro::executor);
    quitsDone_ = &quitsDone;
    while (leaving_ != 0) co_await quitsDone.Wait();
    quitsDone_ = nullptr;
    co_return count;
}

std::string ClosedAtStopLine(std::size_t count) { return "SMTP connections closed at stop: " + std::to_string(count); }

}  // namespace smtp
