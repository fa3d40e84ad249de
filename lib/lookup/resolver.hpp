#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include "lookup/pool.hpp"

namespace lookup {
namespace detail {

// A lookup and the handler waiting for it. The handler's executor is kept busy meanwhile,
// so an io_context does not run out of work while the lookup is in the pool, and the
// outcome is posted there: the handler never runs on a pool thread.
template <class Handler>
class PendingLookup final : public Job {
public:
    using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;

    PendingLookup(std::string host, std::string service, Handler handler, Executor executor)
        : Job(std::move(host), std::move(service),
              asio::use_service<ContextLookups>(asio::query(executor, asio::execution::context)).State()),
          work_(std::move(executor)),
          handler_(std::move(handler)) {}

private:
    void Deliver(Answer answer) override {
        const Executor executor = work_.get_executor();
        asio::post(executor, [handler = std::move(*handler_), answer = std::move(answer),
                              work = std::move(work_)]() mutable {
            // A completed operation leaves its slot, before the handler may reuse it.
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(answer.Error, std::move(answer.Endpoints));
        });
        handler_.reset();
    }

    void Discard() override {
        handler_.reset();
        work_.reset();
    }

    asio::executor_work_guard<Executor> work_;
    std::optional<Handler> handler_;
};

}  // namespace detail

// A stand-in for asio::ip::tcp::resolver whose lookups run on a Pool instead of Asio's
// one private resolver thread, so they do not queue behind each other. Same signature,
// same results and errors; cancel() and destruction complete pending lookups at once
// with operation_aborted, and so does a cancellation signal bound to the handler.
//
// Like any I/O object it is used from its executor's thread only; the pool must outlive it.
class Resolver {
public:
    using executor_type = asio::any_io_executor;
    using results_type = Endpoints;

    explicit Resolver(const executor_type& executor, Pool& pool = Pool::Shared())
        : executor_(executor), pool_(&pool) {}
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
    ~Resolver() { cancel(); }

    executor_type get_executor() const { return executor_; }

    // Completes with void(std::error_code, results_type).
    template <class CompletionToken>
    auto async_resolve(std::string_view host, std::string_view service, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::error_code, results_type)>(
            [this](auto handler, std::string_view host, std::string_view service) {
                this->start(std::move(handler), std::string(host), std::string(service));
            },
            token, host, service);
    }

    void cancel() {
        std::vector<std::weak_ptr<detail::Job>> pending;
        pending.swap(pending_);
        for (const auto& weak : pending) {
            if (const auto job = weak.lock()) pool_->Abandon(job);
        }
    }

private:
    template <class Handler>
    void start(Handler handler, std::string host, std::string service) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler, executor_);
        auto job = std::make_shared<detail::PendingLookup<Handler>>(std::move(host), std::move(service),
                                                                    std::move(handler), std::move(executor));
        job->Home().Add(job);
        if (slot.is_connected()) {
            slot.assign([pool = pool_, weak = std::weak_ptr<detail::Job>(job)](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (const auto pending = weak.lock()) pool->Abandon(pending);
            });
        }
        std::erase_if(pending_, [](const std::weak_ptr<detail::Job>& weak) { return weak.expired(); });
        pending_.push_back(job);
        pool_->Submit(std::move(job));
    }

    executor_type executor_;
    Pool* pool_;
    std::vector<std::weak_ptr<detail::Job>> pending_;
};

}  // namespace lookup
