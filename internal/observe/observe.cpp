#include "observe/observe.hpp"

#include <algorithm>

#include "base/platform.hpp"

#ifndef EMAIL_SERVICE_VERSION
#define EMAIL_SERVICE_VERSION "unknown"
#endif

namespace observe {

std::string_view FailureLabel(const base::Error& error) {
    namespace smtp_stage = smtp::stage;
    if (error.Class() == base::ErrorClass::Timeout) return kTimeoutLabel;
    if (error.Class() == base::ErrorClass::Tls) return smtp_stage::kTls;
    const std::string_view at = error.Stage();
    if (at == smtp_stage::kGreeting || at == smtp_stage::kHello) return smtp_stage::kConnect;
    if (at == smtp_stage::kStartTls) return smtp_stage::kTls;
    if (at == smtp_stage::kQuit) return smtp_stage::kData;
    if (const auto known = std::find(kFailureStages.begin(), kFailureStages.end(), at); known != kFailureStages.end()) {
        return *known;
    }
    return error.Class() == base::ErrorClass::Network ? smtp_stage::kConnect : stage::kAddress;
}

void ServiceMetrics::CountFailureAt(std::string_view label) {
    const auto at = std::find(kFailureStages.begin(), kFailureStages.end(), label);
    Failures[static_cast<std::size_t>(at - kFailureStages.begin())].Add();
}

namespace {

void relaySamples(metrics::TextWriter& out, const std::deque<RelayMetrics>& relays) {
    using Type = metrics::TextWriter::Type;
    const auto family = [&](std::string_view name, std::string_view help, Type type, auto value) {
        out.Family(name, help, type);
        for (const RelayMetrics& relay : relays) out.Sample(name, {{"relay", relay.Name}}, value(relay));
    };
    family("email_smtp_relay_up", "1 while the SMTP relay takes sends, 0 while it is down after failures.",
           Type::Gauge, [](const RelayMetrics& r) { return r.Up.Value(); });
    family("email_smtp_relay_sends_total", "Messages the SMTP relay took.", Type::Counter,
           [](const RelayMetrics& r) { return r.Sends.Value(); });
    family("email_smtp_relay_failures_total", "Attempts that failed by the SMTP relay's fault.", Type::Counter,
           [](const RelayMetrics& r) { return r.Failures.Value(); });
    family("email_smtp_rate_limit_waits_total", "Sends that waited for their turn under SMTP_RATE_LIMIT.",
           Type::Counter, [](const RelayMetrics& r) { return r.RateWaits.Value(); });
    family("email_smtp_rate_limit_wait_seconds_total", "Seconds sends waited for their turn under SMTP_RATE_LIMIT.",
           Type::Counter, [](const RelayMetrics& r) { return r.RateWaitSeconds.Value(); });
    family("email_smtp_rate_limit_waiting", "Sends waiting for their turn under SMTP_RATE_LIMIT now.", Type::Gauge,
           [](const RelayMetrics& r) { return r.RateWaiting.Value(); });
}

}  // namespace

ServiceMetrics& Service() {
    static ServiceMetrics metrics;
    return metrics;
}

std::string_view BuildVersion() { return EMAIL_SERVICE_VERSION; }

std::string Exposition(const ServiceMetrics& service, const Health& health) {
    using Type = metrics::TextWriter::Type;
    metrics::TextWriter out;
    out.Family("email_deliveries_total", "Deliveries settled, by outcome.", Type::Counter);
    out.Sample("email_deliveries_total", {{"outcome", "sent"}}, service.Sent.Value());
    out.Sample("email_deliveries_total", {{"outcome", "rejected"}}, service.Rejected.Value());
    out.Sample("email_deliveries_total", {{"outcome", "requeued"}}, service.Requeued.Value());

    out.Family("email_failures_total", "Failed handlings of a request, by the stage that failed.", Type::Counter);
    for (std::size_t i = 0; i < kFailureStages.size(); ++i) {
        out.Sample("email_failures_total", {{"stage", kFailureStages[i]}}, service.Failures[i].Value());
    }

    out.Family("email_smtp_duration_seconds", "One SMTP submission, from connect to QUIT.", Type::Histogram);
    out.HistogramSamples("email_smtp_duration_seconds", service.SmtpSeconds);
    out.Family("email_processing_duration_seconds", "One delivery, from its arrival to its settlement.",
               Type::Histogram);
    out.HistogramSamples("email_processing_duration_seconds", service.ProcessingSeconds);

    out.Family("email_workers", "Workers running.", Type::Gauge);
    out.Sample("email_workers", service.Workers.Value());
    out.Family("email_workers_busy", "Workers handling a delivery.", Type::Gauge);
    out.Sample("email_workers_busy", service.WorkersBusy.Value());
    const bool connected = health.Current.load() != Health::Phase::Starting &&
                           (!health.BrokerFault || health.BrokerFault().empty());
    out.Family("email_broker_connected", "1 while the broker connection is open and the consumer registered.",
               Type::Gauge);
    out.Sample("email_broker_connected", connected ? 1.0 : 0.0);
    out.Family("email_broker_reconnects_total", "Connections to the broker made again after a loss.", Type::Counter);
    out.Sample("email_broker_reconnects_total", {}, service.BrokerReconnects.Value());
    out.Family("email_smtp_backoff_seconds", "The current wait after the SMTP server's failures; 0 when none.",
               Type::Gauge);
    out.Sample("email_smtp_backoff_seconds", service.BackoffSeconds.Value());

    if (!service.Relays.empty()) relaySamples(out, service.Relays);

    if (const auto process = base::platform::ReadProcessStats()) {
        out.Family("process_cpu_seconds_total", "User and system CPU time spent, in seconds.", Type::Counter);
        out.Sample("process_cpu_seconds_total", process->CpuSeconds);
        out.Family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge);
        out.Sample("process_resident_memory_bytes", {}, process->ResidentBytes);
        out.Family("process_open_fds", "Open file descriptors.", Type::Gauge);
        out.Sample("process_open_fds", {}, process->OpenFiles);
        out.Family("process_start_time_seconds", "Start time of the process since the Unix epoch, in seconds.",
                   Type::Gauge);
        out.Sample("process_start_time_seconds", process->StartTime);
    }
    out.Family("email_build_info", "The service's version; always 1.", Type::Gauge);
    out.Sample("email_build_info", {{"version", BuildVersion()}}, std::uint64_t{1});
    return out.Text();
}

}  // namespace observe
