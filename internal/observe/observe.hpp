#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "metrics/metrics.hpp"
#include "smtp/failure.hpp"

// What the service counts about itself and how it reports its health: the process-wide
// set of metrics that the workers, the sender and the broker connection update, and the
// texts of the /metrics, /healthz and /readyz endpoints. Every update is a relaxed atomic,
// so any thread may make it and none waits; they are counted whether or not an endpoint
// shows them.
namespace observe {

// Stage marks of the failures before any SMTP dialogue (base::Error::SetStage); the
// dialogue's own are smtp::stage's.
namespace stage {
inline constexpr std::string_view kDecode = "decode";      // the body is not a request
inline constexpr std::string_view kTemplate = "template";  // unknown template type, or rendering failed
inline constexpr std::string_view kAddress = smtp::stage::kAddress;  // the checks of addresses and subject
}  // namespace stage

// The label of a failure by any stage's time limit.
inline constexpr std::string_view kTimeoutLabel = "timeout";

// The labels of email_failures_total: where a request's handling failed. Fixed, so that
// every series exists from the start and none carries request data.
inline constexpr std::array<std::string_view, 10> kFailureStages = {
    stage::kDecode,    stage::kTemplate,  stage::kAddress,   smtp::stage::kConnect, smtp::stage::kTls,
    smtp::stage::kAuth, smtp::stage::kMail, smtp::stage::kRcpt, smtp::stage::kData,    kTimeoutLabel};

// The label a failed handling counts under: a time limit is "timeout" and a TLS failure
// "tls" at whatever stage; otherwise the stage decides (the greeting and EHLO/HELO count
// as "connect", STARTTLS as "tls"). An error without a stage counts as "connect" when the
// network failed and as "address" otherwise.
std::string_view FailureLabel(const base::Error& error);

// One SMTP relay's series, labelled relay="host:port". The sender updates them: Up from
// the relay set's events, Sends and Failures per attempt (a failure by the server's fault
// only), the rest from the relay's rate limiter.
struct RelayMetrics {
    explicit RelayMetrics(std::string name) : Name(std::move(name)) { Up.Set(1); }

    const std::string Name;
    metrics::Gauge Up;         // 1 while the relay takes sends, 0 while it is down
    metrics::Counter Sends;    // messages it took
    metrics::Counter Failures; // attempts that failed by its fault
    metrics::Counter RateWaits;         // sends that waited for their turn under SMTP_RATE_LIMIT
    metrics::RealCounter RateWaitSeconds;  // the time they waited, in all
    metrics::Gauge RateWaiting;         // sends waiting for their turn now
};

struct ServiceMetrics {
    metrics::Counter Sent;
    metrics::Counter Rejected;
    metrics::Counter Requeued;
    std::array<metrics::Counter, kFailureStages.size()> Failures;
    metrics::Histogram SmtpSeconds{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
    metrics::Histogram ProcessingSeconds{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
    metrics::Gauge Workers;
    metrics::Gauge WorkersBusy;
    metrics::Gauge BackoffSeconds;   // the current hold-back period; 0 when none
    metrics::Counter BrokerReconnects;
    // Empty until the sender adds its relays, which it does at start, before the endpoint
    // opens; a deque, so that a relay's series stay where they are as others are added.
    std::deque<RelayMetrics> Relays;

    RelayMetrics& AddRelay(std::string name) { return Relays.emplace_back(std::move(name)); }

    void CountFailure(const base::Error& error) { CountFailureAt(FailureLabel(error)); }
    // `label` is one of kFailureStages.
    void CountFailureAt(std::string_view label);
};

// The one set of the process.
ServiceMetrics& Service();

// How the service is doing, as the endpoints report it. Current is set by the start and
// the stop; BrokerFault, once set, tells on every probe what keeps the service from its work
// (an empty text: nothing). Both are read on the io thread only.
struct Health {
    enum class Phase { Starting, Consuming, Stopping };
    std::atomic<Phase> Current{Phase::Starting};
    std::function<std::string()> BrokerFault;
    // Set by the sender when it has its relays: true while every one of them is down, which
    // keeps the service from being ready (it is still alive). Unset: never.
    std::function<bool()> RelaysDown;
};

// The /metrics document: every family of the service and of the process.
std::string Exposition(const ServiceMetrics& service, const Health& health);

// The version the binary was built as, for email_build_info.
std::string_view BuildVersion();

}  // namespace observe
