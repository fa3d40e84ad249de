#include "lookup/pool.hpp"

#include <asio/error.hpp>
#include <asio/io_context.hpp>

namespace lookup {
namespace {

// Enough for every worker of a large service to look up at once; each thread costs only
// its stack, and threads start as lookups need them.
constexpr std::size_t kSharedThreads = 32;

// Only a home for the resolvers' service, never run: a synchronous lookup calls the
// system's resolver on the calling thread. Never destroyed, so a lookup still running
// while the process ends cannot outlive it.
asio::io_context& resolverHome() {
    static auto* home = new asio::io_context(1);
    return *home;
}

}  // namespace

Answer SystemLookup(const std::string& host, const std::string& service) {
    asio::ip::tcp::resolver resolver(resolverHome());
    Answer answer;
    answer.Endpoints = resolver.resolve(host, service, answer.Error);
    return answer;
}

namespace detail {

void ContextState::Add(const std::shared_ptr<Job>& job) {
    std::lock_guard guard(mutex);
    std::erase_if(jobs, [](const std::weak_ptr<Job>& weak) { return weak.expired(); });
    jobs.push_back(job);
}

void ContextLookups::shutdown() {
    std::vector<std::shared_ptr<Job>> claimed;
    {
        std::lock_guard guard(state_->mutex);
        state_->shutDown = true;
        for (const auto& weak : state_->jobs) {
            if (auto job = weak.lock(); job && job->claim()) claimed.push_back(std::move(job));
        }
        state_->jobs.clear();
    }
    // Outside the lock: a dropped handler may end frames that abandon other lookups.
    for (const auto& job : claimed) job->Discard();
}

void Job::Finish(Answer answer) {
    std::unique_lock lock(home_->mutex);
    if (!claim()) return;
    if (home_->shutDown) {
        // Only a lookup started during the shutdown gets here, on the shutting-down thread.
        lock.unlock();
        Discard();
        return;
    }
    Deliver(std::move(answer));
}

}  // namespace detail

Pool::Pool(std::size_t maxThreads, LookupFunction lookup)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), lookup_(std::move(lookup)) {}

Pool::~Pool() {
    std::deque<std::shared_ptr<detail::Job>> queued;
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        queued.swap(queue_);
    }
    queued_.notify_all();
    for (const auto& job : queued) job->Finish({asio::error::operation_aborted, {}});
    for (auto& thread : threads_) thread.join();
}

Pool& Pool::Shared() {
    // Built on first use, so after the io_context of whoever first looks up, and gone
    // before it: the pool outlives the lookups it runs.
    static Pool shared(kSharedThreads);
    return shared;
}

void Pool::Submit(std::shared_ptr<detail::Job> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        job->Finish({asio::error::operation_aborted, {}});
        return;
    }
    queue_.push_back(job);
    // Every idle thread takes one queued job; a job none of them will take needs a thread.
    if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error& error) {
            // Without any thread the job would wait for ever; with some, it waits its turn.
            if (threads_.empty()) {
                queue_.pop_back();
                lock.unlock();
                job->Finish({error.code(), {}});
                return;
            }
        }
    }
    lock.unlock();
    queued_.notify_one();
}

void Pool::Abandon(const std::shared_ptr<detail::Job>& job) {
    {
        std::lock_guard guard(mutex_);
        std::erase(queue_, job);
    }
    job->Finish({asio::error::operation_aborted, {}});
}

std::size_t Pool::Threads() const {
    std::lock_guard guard(mutex_);
    return threads_.size();
}

void Pool::serve() {
    for (;;) {
        std::shared_ptr<detail::Job> job;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;  // stopping, and nothing left
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Abandoned jobs leave the queue, but one may be claimed while it is taken out.
        if (job->Claimed()) continue;
        job->Finish(lookup_(job->Host(), job->Service()));
    }
}

}  // namespace lookup
