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
        : connection(std::make_shared<Connection>(executor)), session(submission), idleTimer(executor) {}

    std::shared_ptr<Connection> connection;
    Session session;
    asio::steady_timer idleTimer;
    std::uint64_t sent = 0;     // transactions run on it, failed ones included
    std::uint64_t parkings = 0;  // tells a stale idle wake-up from the current one
};

ConnectionPool::ConnectionPool(KeepAlive keep, TimeLimits limits, Note note)
    : keep_(keep), limits_(limits), note_(std::move(note)) {}

ConnectionPool::~ConnectionPool() {
    for (const auto& kept : idle_) {
        kept->idleTimer.cancel();
        kept->connection->Close();
    }
}

std::shared_ptr<ConnectionPool::Kept> ConnectionPool::take() {
    if (idle_.empty()) return nullptr;
    std::shared_ptr<Kept> kept = std::move(idle_.back());
    idle_.pop_back();
    ++kept->parkings;
    kept->idleTimer.cancel();
    return kept;
}

void ConnectionPool::park(std::shared_ptr<Kept> kept) {
    const std::uint64_t parking = ++kept->parkings;
    kept->idleTimer.expires_after(keep_.idle);
    kept->idleTimer.async_wait([weak = weak_from_this(), kept, parking](const std::error_code& error) {
        const auto self = weak.lock();
        if (error || !self || kept->parkings != parking) return;
        std::erase(self->idle_, kept);
        self->spawnLeave(kept);
    });
    idle_.push_back(std::move(kept));
}

void ConnectionPool::spawnLeave(std::shared_ptr<Kept> kept) {
    ++leaving_;
    const auto executor = kept->idleTimer.get_executor();
    asio::co_spawn(executor, leave(std::move(kept)), [self = shared_from_this()](std::exception_ptr failure) {
        --self->leaving_;
        if (self->leaving_ == 0 && self->quitsDone_ != nullptr) self->quitsDone_->WakeAll();
        if (failure) std::rethrow_exception(failure);
    });
}

asio::awaitable<void> ConnectionPool::leave(std::shared_ptr<Kept> kept) {
    TimeLimits limits = limits_;
    limits.command = keep_.quitLimit;
    co_await Drive(*kept->connection, kept->session, kept->session.Quit(), limits);
    kept->connection->Close();
}

asio::awaitable<base::Status> ConnectionPool::Send(Submission submission) {
    submission.keepAlive = true;
    bool reconnected = false;
    for (;;) {
        // After a kept connection turned out closed, the others parked as long may be too:
        // the message goes on a new one rather than trying them in turn.
        std::shared_ptr<Kept> kept = reconnected ? nullptr : take();
        Action action;
        if (kept) {
            action = kept->session.Next(submission);
        } else {
            kept = std::make_shared<Kept>(co_await asio::this_coro::executor, submission);
            action = kept->session.Begin();
        }
        action = co_await Drive(*kept->connection, kept->session, std::move(action), limits_);
        if (action.after == Action::After::Reconnect) {
            kept->connection->Close();
            reconnected = true;
            continue;
        }
        if (action.after != Action::After::Keep) {
            kept->connection->Close();
            co_return std::move(action.result);
        }
        if (kept->sent++ == 0 && note_) note_("SMTP connection opened to " + std::string(submission.address));
        // QUIT goes on while the caller moves on; Close waits for it.
        if (kept->sent >= keep_.maxMessages) {
            if (note_) note_("SMTP connection closed after " + std::to_string(kept->sent) + " messages");
            spawnLeave(std::move(kept));
        } else if (closing_) {
            spawnLeave(std::move(kept));
        } else {
            park(std::move(kept));
        }
        co_return std::move(action.result);
    }
}

asio::awaitable<void> ConnectionPool::Close() {
    closing_ = true;
    const std::size_t count = idle_.size();
    while (!idle_.empty()) spawnLeave(take());
    io::WakeEvent quitsDone(co_await asio::this_coro::executor);
    quitsDone_ = &quitsDone;
    while (leaving_ != 0) co_await quitsDone.Wait();
    quitsDone_ = nullptr;
    if (count != 0 && note_) note_("SMTP connections closed at stop: " + std::to_string(count));
}

}  // namespace smtp
