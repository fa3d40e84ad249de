#include "observe/observe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <string>
#include <thread>
#include <vector>

#include "observe/endpoint.hpp"

namespace {

struct LabelCase {
    base::Error error;
    std::string_view label;
};

base::Error staged(base::ErrorClass kind, std::string_view stage, int code = 0) {
    base::Error error("x", kind, code);
    error.SetStage(stage);
    return error;
}

TEST(FailureLabel, FollowsTheClassThenTheStage) {
    const LabelCase cases[] = {
        {staged(base::ErrorClass::None, observe::stage::kDecode), "decode"},
        {staged(base::ErrorClass::None, observe::stage::kTemplate), "template"},
        {staged(base::ErrorClass::None, observe::stage::kAddress), "address"},
        {staged(base::ErrorClass::Network, "connect"), "connect"},
        {staged(base::ErrorClass::Reply, "greeting", 554), "connect"},
        {staged(base::ErrorClass::Reply, "hello", 501), "connect"},
        {staged(base::ErrorClass::Reply, "starttls", 454), "tls"},
        {staged(base::ErrorClass::Tls, "tls"), "tls"},
        {staged(base::ErrorClass::Reply, "auth", 535), "auth"},
        {staged(base::ErrorClass::Reply, "mail", 550), "mail"},
        {staged(base::ErrorClass::Reply, "rcpt", 550), "rcpt"},
        {staged(base::ErrorClass::Reply, "data", 554), "data"},
        {staged(base::ErrorClass::Network, "data"), "data"},
        {staged(base::ErrorClass::Timeout, "greeting"), "timeout"},
        {staged(base::ErrorClass::Timeout, "data"), "timeout"},
        {base::Error("x", base::ErrorClass::Network), "connect"},
        {base::Error("subject contains a line break"), "address"},
    };
    for (const LabelCase& c : cases) {
        EXPECT_EQ(observe::FailureLabel(c.error), c.label) << c.error.Stage() << " class " << int(c.error.Class());
    }
}

// Every label of the fixed set is in the exposition from the start, and a failure counts
// under its own.
TEST(Exposition, ShowsEveryFamilyWithItsFixedLabels) {
    observe::ServiceMetrics service;
    observe::Health health;
    service.CountFailure(staged(base::ErrorClass::Reply, "rcpt", 550));
    service.Sent.Add(2);
    service.SmtpSeconds.Observe(0.3);
    const std::string text = observe::Exposition(service, health);
    for (std::string_view stage : observe::kFailureStages) {
        const std::string line = "email_failures_total{stage=\"" + std::string(stage) + "\"} ";
        EXPECT_NE(text.find(line + (stage == "rcpt" ? "1\n" : "0\n")), std::string::npos) << line;
    }
    for (const char* sample :
         {"email_deliveries_total{outcome=\"sent\"} 2\n", "email_deliveries_total{outcome=\"rejected\"} 0\n",
          "email_deliveries_total{outcome=\"requeued\"} 0\n", "email_smtp_duration_seconds_bucket{le=\"0.25\"} 0\n",
          "email_smtp_duration_seconds_bucket{le=\"0.5\"} 1\n", "email_smtp_duration_seconds_count 1\n",
          "email_processing_duration_seconds_count 0\n", "email_broker_connected 0\n",
          "email_broker_reconnects_total 0\n", "email_smtp_backoff_seconds 0\n", "email_workers_busy 0\n",
          "# TYPE process_cpu_seconds_total counter\n", "# TYPE process_open_fds gauge\n"}) {
        EXPECT_NE(text.find(sample), std::string::npos) << sample;
    }
    EXPECT_NE(text.find("email_build_info{version=\"" + std::string(observe::BuildVersion()) + "\"} 1\n"),
              std::string::npos);
}

// Workers on several loops update the one set while the endpoint scrapes it: no update
// is lost, and a scrape meanwhile reads every value whole.
TEST(ServiceMetrics, WorkersOnSeveralThreadsLoseNoUpdateWhileScraped) {
    constexpr int kThreads = 6;
    constexpr int kDeliveriesEach = 2000;
    observe::ServiceMetrics service;
    observe::Health health;
    health.BrokerFault = [] { return std::string(); };
    std::atomic<bool> working{true};
    std::thread scraper([&] {
        while (working.load()) EXPECT_NE(observe::Exposition(service, health).find("email_workers_busy "), std::string::npos);
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            service.Workers.Add(1);
            for (int i = 0; i < kDeliveriesEach; ++i) {
                service.WorkersBusy.Add(1);
                if (i % 4 == 0) {
                    service.CountFailureAt("rcpt");
                    service.Requeued.Add();
                } else {
                    service.Sent.Add();
                }
                service.SmtpSeconds.Observe(0.125);
                service.ProcessingSeconds.Observe(0.25);
                service.WorkersBusy.Add(-1);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    working = false;
    scraper.join();

    constexpr std::uint64_t kAll = kThreads * kDeliveriesEach;
    EXPECT_EQ(service.Sent.Value(), kAll - kAll / 4);
    EXPECT_EQ(service.Requeued.Value(), kAll / 4);
    const auto rcpt = std::find(observe::kFailureStages.begin(), observe::kFailureStages.end(), "rcpt");
    EXPECT_EQ(service.Failures[static_cast<std::size_t>(rcpt - observe::kFailureStages.begin())].Value(), kAll / 4);
    EXPECT_EQ(service.SmtpSeconds.Count(), kAll);
    EXPECT_DOUBLE_EQ(service.ProcessingSeconds.Sum(), 0.25 * kAll);
    EXPECT_EQ(service.Workers.Value(), kThreads);
    EXPECT_EQ(service.WorkersBusy.Value(), 0);
    const std::string text = observe::Exposition(service, health);
    EXPECT_NE(text.find("email_deliveries_total{outcome=\"sent\"} " + std::to_string(kAll - kAll / 4) + "\n"),
              std::string::npos);
}

// Without relays added the exposition is as it always was; with them, each family holds
// one series per relay, in the order added, with the name escaped as a label value.
TEST(Exposition, ShowsRelaySeriesOnlyOnceRelaysAreAdded) {
    observe::ServiceMetrics service;
    observe::Health health;
    const std::string before = observe::Exposition(service, health);
    EXPECT_EQ(before.find("relay"), std::string::npos);
    EXPECT_EQ(before.find("rate_limit"), std::string::npos);

    observe::RelayMetrics& first = service.AddRelay("a.example:587");
    observe::RelayMetrics& second = service.AddRelay("[::1]:25");
    first.Sends.Add(3);
    second.Up.Set(0);
    second.Failures.Add(2);
    second.RateWaits.Add();
    second.RateWaitSeconds.Add(0.25);
    second.RateWaiting.Set(1);
    const std::string text = observe::Exposition(service, health);
    for (const char* sample : {"# TYPE email_smtp_relay_up gauge\n"
                               "email_smtp_relay_up{relay=\"a.example:587\"} 1\n"
                               "email_smtp_relay_up{relay=\"[::1]:25\"} 0\n",
                               "# TYPE email_smtp_relay_sends_total counter\n"
                               "email_smtp_relay_sends_total{relay=\"a.example:587\"} 3\n"
                               "email_smtp_relay_sends_total{relay=\"[::1]:25\"} 0\n",
                               "email_smtp_relay_failures_total{relay=\"a.example:587\"} 0\n"
                               "email_smtp_relay_failures_total{relay=\"[::1]:25\"} 2\n",
                               "email_smtp_rate_limit_waits_total{relay=\"[::1]:25\"} 1\n",
                               "# TYPE email_smtp_rate_limit_wait_seconds_total counter\n",
                               "email_smtp_rate_limit_wait_seconds_total{relay=\"[::1]:25\"} 0.25\n",
                               "email_smtp_rate_limit_waiting{relay=\"a.example:587\"} 0\n"
                               "email_smtp_rate_limit_waiting{relay=\"[::1]:25\"} 1\n"}) {
        EXPECT_NE(text.find(sample), std::string::npos) << sample;
    }
    // The series that were there keep their place and text.
    EXPECT_NE(text.find(before.substr(0, before.find("# HELP process_"))), std::string::npos);
}

TEST(Answer, ReportsHealthAndReadinessByPhaseAndFault) {
    observe::ServiceMetrics service;
    observe::Health health;
    std::string fault;
    health.BrokerFault = [&fault] { return fault; };
    const auto get = [&](std::string path) {
        http::Request request;
        request.Path = std::move(path);
        const http::Response response = observe::Answer(request, service, health);
        return std::to_string(response.Status) + " " + response.Body;
    };
    EXPECT_EQ(get("/healthz"), "200 ok\n");
    EXPECT_EQ(get("/readyz"), "503 not consuming yet\n");
    health.Current = observe::Health::Phase::Consuming;
    EXPECT_EQ(get("/readyz"), "200 ok\n");
    fault = "broker connection lost";
    EXPECT_EQ(get("/healthz"), "503 broker connection lost\n");
    EXPECT_EQ(get("/readyz"), "503 broker connection lost\n");
    fault.clear();
    health.Current = observe::Health::Phase::Stopping;
    EXPECT_EQ(get("/healthz"), "200 ok\n");
    EXPECT_EQ(get("/readyz"), "503 stopping\n");
    EXPECT_EQ(get("/nothing"), "404 not found\n");

    // Every relay down: not ready, yet alive; the broker's fault, when both hold, comes first.
    bool relaysDown = true;
    health.RelaysDown = [&relaysDown] { return relaysDown; };
    health.Current = observe::Health::Phase::Consuming;
    EXPECT_EQ(get("/readyz"), "503 every SMTP relay is down\n");
    EXPECT_EQ(get("/healthz"), "200 ok\n");
    fault = "broker connection lost";
    EXPECT_EQ(get("/readyz"), "503 broker connection lost\n");
    fault.clear();
    relaysDown = false;
    EXPECT_EQ(get("/readyz"), "200 ok\n");

    http::Request scrape;
    scrape.Path = "/metrics";
    const http::Response metrics = observe::Answer(scrape, service, health);
    EXPECT_EQ(metrics.Status, 200);
    EXPECT_EQ(metrics.ContentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(metrics.Body.starts_with("# HELP email_deliveries_total "));
}

}  // namespace
