#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "email/sender.hpp"
#include "io/loop_pool.hpp"
#include "log_capture/standard_error.hpp"
#include "observe/observe.hpp"
#include "smtp/failure.hpp"
#include "smtp/scripted_smtp_server.hpp"
#include "smtp/stop_signal.hpp"

namespace {

using namespace std::chrono_literals;

smtptest::Script busy() {
    smtptest::Script script;
    script.greeting = "421 4.3.2 busy, try later";
    return script;
}

smtptest::Script refusingRecipients() {
    smtptest::Script script;
    script.rules = {{.verb = "RCPT", .reply = "550 5.1.1 no such user"}};
    return script;
}

std::string nameOf(const smtptest::ScriptedSmtpServer& server) { return "127.0.0.1:" + std::to_string(server.Port()); }

config::Relay relayOf(const smtptest::ScriptedSmtpServer& server) {
    config::Relay relay{"127.0.0.1", std::to_string(server.Port()), "user", "pass", config::TLSMode::StartTLS,
                        nameOf(server)};
    relay.Server = base::HostPort{"127.0.0.1", server.Port()};
    return relay;
}

// SMTP_RELAYS naming the servers in order.
config::Config relaysConfig(const std::vector<const smtptest::ScriptedSmtpServer*>& servers,
                            config::RelayOrder order = config::RelayOrder::Failover) {
    config::Config cfg;
    for (const auto* server : servers) cfg.SMTP.Relays.push_back(relayOf(*server));
    cfg.SMTP.Host = cfg.SMTP.Relays.front().Host;
    cfg.SMTP.Port = cfg.SMTP.Relays.front().Port;
    cfg.SMTP.RelaysGiven = true;
    cfg.SMTP.Order = order;
    cfg.SMTP.From = "no-reply@velmora.test";
    return cfg;
}

const observe::RelayMetrics* metricsOf(const smtptest::ScriptedSmtpServer& server) {
    for (const observe::RelayMetrics& metrics : observe::Service().Relays) {
        if (metrics.Name == nameOf(server)) return &metrics;
    }
    return nullptr;
}

// Runs `count` sends one after the other through one Sender; their results in order.
std::vector<base::Status> sendInTurn(const email::Sender& sender, int count) {
    asio::io_context io;
    std::vector<base::Status> results;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < count; ++i) {
                results.push_back(co_await sender.Send("ann@y.test", "s", "<p>hi</p>", {std::nullopt, "request"}));
            }
        },
        asio::detached);
    io.run();
    return results;
}

bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::ranges::find(lines, wanted) != lines.end();
}

TEST(SenderRelays, ServerFailureMovesOnToTheNextRelayAtOnce) {
    smtptest::ScriptedSmtpServer first(busy());
    smtptest::ScriptedSmtpServer second{smtptest::Script{}};
    const config::Config cfg = relaysConfig({&first, &second});
    const email::Sender sender(cfg);
    logcapture::StandardError capture;

    const auto results = sendInTurn(sender, 2);
    const auto lines = capture.TakeMessages();

    ASSERT_EQ(results.size(), 2U);
    EXPECT_TRUE(results[0].has_value()) << results[0].error().Message();
    EXPECT_TRUE(results[1].has_value()) << results[1].error().Message();
    ASSERT_TRUE(second.WaitForMessages(2, 5s));
    // The second send found the first relay down and did not try it.
    EXPECT_EQ(first.Sessions().size(), 1U);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("SMTP relay " + nameOf(first) + " is down after 1 failure; retrying it in "))
        << lines[0];
    EXPECT_TRUE(contains(lines, "Failed to send email to ann@y.test through " + nameOf(first) +
                                    ": 421 4.3.2 busy, try later; trying the next relay"));
    EXPECT_EQ(std::ranges::count(lines, std::string("Email sent successfully to ann@y.test")), 2);
    EXPECT_FALSE(sender.RelaysDown());
    ASSERT_NE(metricsOf(first), nullptr);
    ASSERT_NE(metricsOf(second), nullptr);
    EXPECT_EQ(metricsOf(first)->Up.Value(), 0);
    EXPECT_EQ(metricsOf(first)->Failures.Value(), 1U);
    EXPECT_EQ(metricsOf(first)->Sends.Value(), 0U);
    EXPECT_EQ(metricsOf(second)->Up.Value(), 1);
    EXPECT_EQ(metricsOf(second)->Sends.Value(), 2U);
}

TEST(SenderRelays, RefusalOfTheMessageStaysWithItsRelay) {
    smtptest::ScriptedSmtpServer first(refusingRecipients());
    smtptest::ScriptedSmtpServer second{smtptest::Script{}};
    const config::Config cfg = relaysConfig({&first, &second});
    const email::Sender sender(cfg);
    logcapture::StandardError capture;

    const auto results = sendInTurn(sender, 2);

    ASSERT_EQ(results.size(), 2U);
    for (const base::Status& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().Message(), "550 5.1.1 no such user");
    }
    // Both went to the first relay, which stays up; the second saw nothing.
    ASSERT_TRUE(first.WaitForClosedSessions(2, 5s));
    EXPECT_TRUE(second.Sessions().empty());
    EXPECT_EQ(metricsOf(first)->Up.Value(), 1);
    EXPECT_EQ(metricsOf(first)->Failures.Value(), 0U);
}

TEST(SenderRelays, EveryRelayDownReturnsTheFailureForTheBackOff) {
    smtptest::ScriptedSmtpServer first(busy());
    smtptest::ScriptedSmtpServer second(busy());
    const config::Config cfg = relaysConfig({&first, &second});
    const email::Sender sender(cfg);
    logcapture::StandardError capture;

    const auto results = sendInTurn(sender, 2);
    const auto lines = capture.TakeMessages();

    ASSERT_EQ(results.size(), 2U);
    // The first send tried each relay once and returns the last one's failure.
    ASSERT_FALSE(results[0].has_value());
    EXPECT_EQ(results[0].error().Message(), "421 4.3.2 busy, try later");
    EXPECT_TRUE(smtp::ServerAtFault(results[0].error()));
    // The second finds both down and connects to neither.
    ASSERT_FALSE(results[1].has_value());
    EXPECT_EQ(results[1].error().Message(), "smtp: every relay is down");
    EXPECT_TRUE(smtp::ServerAtFault(results[1].error()));
    EXPECT_EQ(observe::FailureLabel(results[1].error()), "connect");
    EXPECT_EQ(first.Sessions().size(), 1U);
    EXPECT_EQ(second.Sessions().size(), 1U);
    EXPECT_TRUE(sender.RelaysDown());
    EXPECT_TRUE(contains(lines, "Failed to send email to ann@y.test: smtp: every relay is down"));
    // No "next relay" once none is left.
    EXPECT_FALSE(contains(lines, "Failed to send email to ann@y.test through " + nameOf(second) +
                                     ": 421 4.3.2 busy, try later; trying the next relay"));
}

TEST(SenderRelays, RoundRobinTakesTheRelaysInTurn) {
    smtptest::ScriptedSmtpServer first{smtptest::Script{}};
    smtptest::ScriptedSmtpServer second{smtptest::Script{}};
    const config::Config cfg = relaysConfig({&first, &second}, config::RelayOrder::RoundRobin);
    const email::Sender sender(cfg);
    logcapture::StandardError capture;

    const auto results = sendInTurn(sender, 6);

    ASSERT_EQ(results.size(), 6U);
    for (const base::Status& result : results) EXPECT_TRUE(result.has_value());
    ASSERT_TRUE(first.WaitForMessages(3, 5s));
    ASSERT_TRUE(second.WaitForMessages(3, 5s));
    EXPECT_EQ(metricsOf(first)->Sends.Value(), 3U);
    EXPECT_EQ(metricsOf(second)->Sends.Value(), 3U);
}

TEST(SenderRelays, OneServerWithoutTheNewSettingsIsTriedByEverySend) {
    smtptest::ScriptedSmtpServer server(busy());
    config::Config cfg;
    cfg.SMTP.Host = "127.0.0.1";
    cfg.SMTP.Port = std::to_string(server.Port());
    cfg.SMTP.From = "no-reply@velmora.test";
    const email::Sender sender(cfg);
    logcapture::StandardError capture;

    const auto results = sendInTurn(sender, 2);
    const auto lines = capture.TakeMessages();

    ASSERT_EQ(results.size(), 2U);
    for (const base::Status& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().Message(), "421 4.3.2 busy, try later");
    }
    EXPECT_EQ(server.Sessions().size(), 2U);
    EXPECT_FALSE(sender.RelaysDown());
    EXPECT_EQ(metricsOf(server), nullptr);
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("SMTP relay ")) << line;
}

TEST(SenderRelays, StopEndsTheWaitForATurn) {
    smtptest::ScriptedSmtpServer server{smtptest::Script{}};
    config::Config cfg = relaysConfig({&server});
    cfg.SMTP.RateLimit = 0.001;  // one turn, then the next in about 17 minutes
    const email::Sender sender(cfg);
    logcapture::StandardError capture;

    asio::io_context io;
    std::vector<base::Status> results;
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(io, sender.Send("ann@y.test", "s", "<p>hi</p>", {std::nullopt, "request"}),
                       [&](std::exception_ptr, base::Status result) { results.push_back(std::move(result)); });
    }
    // One send goes at once; the other waits for its turn.
    while (results.empty() && io.run_one() != 0) {
    }
    ASSERT_EQ(results.size(), 1U);
    EXPECT_TRUE(results[0].has_value()) << results[0].error().Message();
    ASSERT_NE(metricsOf(server), nullptr);
    while (metricsOf(server)->RateWaiting.Value() < 1 && io.run_one() != 0) {
    }
    ASSERT_EQ(metricsOf(server)->RateWaiting.Value(), 1);

    sender.Abandon();
    io.run();

    ASSERT_EQ(results.size(), 2U);
    ASSERT_FALSE(results[1].has_value());
    EXPECT_EQ(results[1].error().Class(), base::ErrorClass::Abandoned);
    EXPECT_EQ(results[1].error().Message(), smtp::AbandonedAtStop().Message());
    EXPECT_EQ(metricsOf(server)->RateWaiting.Value(), 0);
    EXPECT_EQ(metricsOf(server)->RateWaits.Value(), 1U);
    // A stopped wait is not the relay's fault.
    EXPECT_EQ(metricsOf(server)->Up.Value(), 1);
    EXPECT_EQ(metricsOf(server)->Failures.Value(), 0U);
    EXPECT_EQ(server.Sessions().size(), 1U);
}

// Sends spread over several event loops as the service spreads its workers: `workers`
// tasks, each sending `each` messages to recipients of its own. Home runs on a thread of
// its own, so that the caller may watch and stop while they send; Join waits for them all.
class LoopSends {
public:
    LoopSends(io::LoopPool& loops, const email::Sender& sender, int workers, int each) : loops_(loops) {
        loops_.Start();
        for (int w = 0; w < workers; ++w) {
            asio::co_spawn(
                loops_.Next(),
                [this, &sender, w, each]() -> asio::awaitable<void> {
                    for (int i = 0; i < each; ++i) {
                        const std::string to = "user" + std::to_string(w * each + i) + "@y.test";
                        base::Status sent = co_await sender.Send(to, "s", "<p>hi</p>", {std::nullopt, to});
                        std::lock_guard guard(lock_);
                        results_.push_back(std::move(sent));
                    }
                },
                [this](std::exception_ptr failure) {
                    if (failure) std::rethrow_exception(failure);
                    ended_.fetch_add(1);
                });
        }
        home_ = std::thread([this] { loops_.RunHome(); });
    }

    int Ended() const { return ended_.load(); }

    // Every worker's results, once each has ended.
    std::vector<base::Status> Join(int workers) {
        while (ended_.load() != workers) std::this_thread::yield();
        loops_.Release();
        loops_.Join();
        home_.join();
        std::lock_guard guard(lock_);
        return std::move(results_);
    }

private:
    io::LoopPool& loops_;
    std::mutex lock_;
    std::vector<base::Status> results_;
    std::atomic<int> ended_{0};
    std::thread home_;
};

// A relay's lines about itself: its changes between up and down, in order.
std::vector<std::string> changesOf(const std::vector<std::string>& lines, const std::string& relay) {
    std::vector<std::string> changes;
    for (const std::string& line : lines) {
        if (!line.starts_with("SMTP relay " + relay + " ")) continue;
        changes.push_back(line.ends_with(" is back") ? "back" : "down");
    }
    return changes;
}

std::map<std::string, int> takenPerRecipient(const std::vector<const smtptest::ScriptedSmtpServer*>& servers) {
    std::map<std::string, int> taken;
    for (const auto* server : servers) {
        for (const smtptest::Message& message : server->Messages()) {
            for (const std::string& rcpt : message.recipients) ++taken[rcpt];
        }
    }
    return taken;
}

struct LoopsCase {
    const char* name;
    config::RelayOrder order;
    bool firstBusy;
    double rate;              // SMTP_RATE_LIMIT; 0: none
    int firstShare;           // of the messages, the first relay's; the second takes the rest
    friend void PrintTo(const LoopsCase& c, std::ostream* os) { *os << c.name; }
};

class SenderRelaysLoops : public testing::TestWithParam<LoopsCase> {};

// Workers on four loops share the relays' state: round-robin's turn alternates for the
// whole process (each relay takes exactly half), a relay at fault goes down once however
// many loops saw it fail and each of its changes is one line, and every message is taken
// once. With a rate, the turns come from one bucket per relay for the process.
TEST_P(SenderRelaysLoops, EveryLoopSharesTheRelays) {
    constexpr int kWorkers = 16;
    constexpr int kEach = 4;
    constexpr int kMessages = kWorkers * kEach;
    const LoopsCase& c = GetParam();
    smtptest::ScriptedSmtpServer first(c.firstBusy ? busy() : smtptest::Script{});
    smtptest::ScriptedSmtpServer second{smtptest::Script{}};
    config::Config cfg = relaysConfig({&first, &second}, c.order);
    cfg.SMTP.RateLimit = c.rate;
    io::LoopPool loops(4);
    const auto made = std::chrono::steady_clock::now();  // before the buckets, which start full
    const email::Sender sender(cfg, std::nullopt, &loops);
    logcapture::StandardError capture;

    const auto results = LoopSends(loops, sender, kWorkers, kEach).Join(kWorkers);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();
    const auto lines = capture.TakeMessages();

    ASSERT_EQ(results.size(), static_cast<std::size_t>(kMessages));
    for (const base::Status& result : results) EXPECT_TRUE(result.has_value()) << result.error().Message();
    ASSERT_TRUE(second.WaitForMessages(static_cast<std::size_t>(kMessages - c.firstShare), 10s));
    const auto taken = takenPerRecipient({&first, &second});
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kMessages));
    for (const auto& [rcpt, times] : taken) EXPECT_EQ(times, 1) << rcpt;
    EXPECT_EQ(first.Messages().size(), static_cast<std::size_t>(c.firstShare));
    EXPECT_EQ(metricsOf(first)->Sends.Value(), static_cast<std::uint64_t>(c.firstShare));
    EXPECT_EQ(metricsOf(second)->Sends.Value(), static_cast<std::uint64_t>(kMessages - c.firstShare));
    // Every attempt at the busy relay failed by its fault; its changes alternate, down first.
    EXPECT_EQ(metricsOf(first)->Failures.Value(), c.firstBusy ? first.Sessions().size() : 0U);
    const auto changes = changesOf(lines, nameOf(first));
    if (c.firstBusy) {
        ASSERT_FALSE(changes.empty());
        for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i], i % 2 == 0 ? "down" : "back") << i;
    } else {
        EXPECT_TRUE(changes.empty());
    }
    EXPECT_TRUE(changesOf(lines, nameOf(second)).empty());
    EXPECT_EQ(metricsOf(first)->RateWaiting.Value(), 0);
    EXPECT_EQ(metricsOf(second)->RateWaiting.Value(), 0);
    if (c.rate > 0) {
        // A bucket holds `rate` turns and refills at the rate: however fast the machine,
        // a relay's `n` messages take (n - rate) / rate seconds at least. A bucket per loop
        // would let them go four times as fast.
        const double least = (std::max(c.firstShare, kMessages - c.firstShare) - c.rate) / c.rate;
        EXPECT_GE(took, least);
    }
}

constexpr int kLoopsMessages = 64;
INSTANTIATE_TEST_SUITE_P(
    Orders, SenderRelaysLoops,
    testing::Values(LoopsCase{"RoundRobin", config::RelayOrder::RoundRobin, false, 0, kLoopsMessages / 2},
                    LoopsCase{"FailoverFirstAtFault", config::RelayOrder::Failover, true, 0, 0},
                    LoopsCase{"RoundRobinUnderARate", config::RelayOrder::RoundRobin, false, 10,
                              kLoopsMessages / 2}),
    [](const auto& info) { return std::string(info.param.name); });

// One turn for the process (0.001 a second): of the sends on four loops one goes, the
// rest wait each on its own loop, and the stop, from another thread, ends every wait.
TEST(SenderRelaysLoopsStop, OneTurnForEveryLoopAndTheStopEndsEachLoopsWaits) {
    constexpr int kWorkers = 8;
    smtptest::ScriptedSmtpServer server{smtptest::Script{}};
    config::Config cfg = relaysConfig({&server});
    cfg.SMTP.RateLimit = 0.001;
    io::LoopPool loops(4);
    const email::Sender sender(cfg, std::nullopt, &loops);
    logcapture::StandardError capture;
    ASSERT_NE(metricsOf(server), nullptr);

    LoopSends sends(loops, sender, kWorkers, 1);
    while (metricsOf(server)->RateWaiting.Value() != kWorkers - 1 || sends.Ended() != 1) std::this_thread::yield();
    sender.Abandon();
    const auto results = sends.Join(kWorkers);

    ASSERT_EQ(results.size(), static_cast<std::size_t>(kWorkers));
    EXPECT_EQ(std::ranges::count_if(results, [](const base::Status& r) { return r.has_value(); }), 1);
    for (const base::Status& result : results) {
        if (!result) {
            EXPECT_EQ(result.error().Class(), base::ErrorClass::Abandoned) << result.error().Message();
        }
    }
    ASSERT_TRUE(server.WaitForMessages(1, 10s));
    EXPECT_EQ(server.Sessions().size(), 1U);
    EXPECT_EQ(metricsOf(server)->RateWaiting.Value(), 0);
    EXPECT_EQ(metricsOf(server)->RateWaits.Value(), static_cast<std::uint64_t>(kWorkers - 1));
    EXPECT_EQ(metricsOf(server)->Up.Value(), 1);
}

}  // namespace
