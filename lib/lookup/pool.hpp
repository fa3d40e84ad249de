#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/execution_context.hpp>
#include <asio/ip/tcp.hpp>

namespace lookup {

using Endpoints = asio::ip::tcp::resolver::results_type;

// What one lookup found: the endpoints, or the error the system's resolver gave.
struct Answer {
    std::error_code Error;
    lookup::Endpoints Endpoints;
};

// A blocking lookup of a host name and a service (a port number or a service name).
using LookupFunction = std::function<Answer(const std::string& host, const std::string& service)>;

// The system's resolver (getaddrinfo, so /etc/hosts, nsswitch.conf and gai.conf apply as
// for every other program), called the way Asio's resolver calls it: the same flags, the
// same endpoints in the same order, the same errors.
Answer SystemLookup(const std::string& host, const std::string& service);

namespace detail {

class Job;

// What the lookups of one execution context share: held by the context's service and by
// each of its jobs, so a job that a pool thread finishes after the context is gone still
// finds it, and sees that the context shut down.
struct ContextState {
    void Add(const std::shared_ptr<Job>& job);

    std::mutex mutex;  // also held from a job's claim to the post of its outcome
    bool shutDown = false;
    std::vector<std::weak_ptr<Job>> jobs;
};

// The lookups whose handlers belong to one execution context. When the context shuts
// down, the ones still pending drop their handlers unrun, as Asio's own operations do, so
// no answer is ever posted to a context that is gone.
class ContextLookups final : public asio::execution_context::service {
public:
    using key_type = ContextLookups;
    inline static asio::execution_context::id id;

    explicit ContextLookups(asio::execution_context& context)
        : asio::execution_context::service(context), state_(std::make_shared<ContextState>()) {}

    const std::shared_ptr<ContextState>& State() const { return state_; }

private:
    void shutdown() override;

    const std::shared_ptr<ContextState> state_;
};

// One lookup, shared by the pool and the caller that asked for it. Exactly one outcome
// reaches the caller: the first Finish claims the job and posts its outcome; later ones,
// and a Finish after the caller's context has shut down, do nothing.
class Job {
public:
    Job(std::string host, std::string service, std::shared_ptr<ContextState> home)
        : host_(std::move(host)), service_(std::move(service)), home_(std::move(home)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    virtual ~Job() = default;

    const std::string& Host() const { return host_; }
    const std::string& Service() const { return service_; }
    bool Claimed() const { return claimed_.load(std::memory_order_acquire); }
    ContextState& Home() const { return *home_; }

    // From any thread.
    void Finish(Answer answer);

protected:
    // Posts the outcome to the caller's executor.
    virtual void Deliver(Answer answer) = 0;
    // Drops the caller's handler unrun.
    virtual void Discard() = 0;

private:
    friend class ContextLookups;
    bool claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }

    const std::string host_;
    const std::string service_;
    const std::shared_ptr<ContextState> home_;
    std::atomic<bool> claimed_{false};
};

}  // namespace detail

// Threads that run blocking lookups side by side, so one slow or stuck lookup holds up
// only itself. Threads start as lookups need them, up to `maxThreads`; beyond that,
// lookups wait in order of arrival. A lookup its caller abandons leaves the queue at
// once; one already inside the system's resolver keeps its thread until that call
// returns (the resolver's own time-out bounds it), and its answer is dropped.
//
// A pool must outlive every lookup pending in it. Destruction aborts the queued lookups,
// waits for the running ones to return and joins every thread.
class Pool {
public:
    explicit Pool(std::size_t maxThreads, LookupFunction lookup = SystemLookup);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool();

    // The process's pool, which every client uses unless given another.
    static Pool& Shared();

    // Queues a lookup; its outcome goes to job->Finish, possibly before this returns
    // (an abort, when the pool is stopping or has no thread to run it).
    void Submit(std::shared_ptr<detail::Job> job);

    // Takes the job out of the queue, if it is still there, and finishes it with an abort.
    void Abandon(const std::shared_ptr<detail::Job>& job);

    // Threads started so far: never more than the bound.
    std::size_t Threads() const;

private:
    void serve();

    const std::size_t maxThreads_;
    const LookupFunction lookup_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<detail::Job>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;  // threads waiting for a job
    bool stopping_ = false;
};

}  // namespace lookup
