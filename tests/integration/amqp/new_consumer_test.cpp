// NewConsumer against the rig's broker, and the settings it refuses before connecting.
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "io_loop.hpp"
#include "rabbitmq/consumer.hpp"
#include "rig/rig.hpp"

namespace {

using ConsumerPtr = std::shared_ptr<rabbitmq::Consumer>;

asio::awaitable<base::Result<ConsumerPtr>> make(const config::Config* cfg) {
    co_return co_await rabbitmq::NewConsumer(*cfg);
}

config::Config configFor(std::string url, std::string queue, std::int64_t workers) {
    config::Config cfg;
    cfg.RabbitMQ.URL = std::move(url);
    cfg.RabbitMQ.QueueName = std::move(queue);
    cfg.App.MaxWorkers = workers;
    return cfg;
}

struct RefusedCase {
    const char* name;
    std::int64_t workers;
    std::size_t queueBytes;
    const char* error;
    const char* workersText = "";  // MAX_WORKERS as given; empty for a config built in code
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedSettingsTest : public testing::TestWithParam<RefusedCase> {};

// Nothing listens at this address: a refusal must come before any attempt to connect.
TEST_P(RefusedSettingsTest, RefusedBeforeConnecting) {
    const auto& c = GetParam();
    config::Config cfg = configFor("amqp://guest:guest@127.0.0.1:1/", std::string(c.queueBytes, 'q'), c.workers);
    cfg.App.MaxWorkersText = c.workersText;
    IoLoop loop;
    auto made = loop.Run(make(&cfg));
    ASSERT_TRUE(made);
    ASSERT_FALSE(*made);
    EXPECT_EQ(made->error().Message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedSettingsTest,
    testing::Values(RefusedCase{"ZeroWorkers", 0, 5, "MAX_WORKERS must be between 1 and 65535, got 0"},
                    RefusedCase{"NegativeWorkers", -3, 5, "MAX_WORKERS must be between 1 and 65535, got -3"},
                    RefusedCase{"TooManyForThePrefetchField", 65536, 5,
                                "MAX_WORKERS must be between 1 and 65535, got 65536"},
                    // A typo loads as 0 workers: the error shows what was typed.
                    RefusedCase{"TypoShowsTheText", 0, 5, "MAX_WORKERS must be between 1 and 65535, got \"ten\"", "ten"},
                    RefusedCase{"GivenZeroShowsTheText", 0, 5, "MAX_WORKERS must be between 1 and 65535, got \"0\"", "0"},
                    RefusedCase{"QueueNameOverAShortString", 5, 256, "QUEUE_NAME must be at most 255 bytes, got 256"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AcceptedSettingsTest, TheBoundsThemselvesGoOnToConnect) {
    for (const std::int64_t workers : {1, 65535}) {
        const config::Config cfg = configFor("amqp://guest:guest@127.0.0.1:1/", std::string(255, 'q'), workers);
        IoLoop loop;
        auto made = loop.Run(make(&cfg));
        ASSERT_TRUE(made);
        ASSERT_FALSE(*made);
        EXPECT_THAT(made->error().Message(), testing::StartsWith("connect to 127.0.0.1:1: ")) << workers;
    }
}

class NewConsumerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto broker = rig::Broker::FromEnvironment();
        ASSERT_TRUE(broker) << broker.error().Message();
        broker_ = std::make_unique<rig::Broker>(*broker);
        auto vhost = rig::ScopedVhost::Create(*broker_, "amqp-newconsumer");
        ASSERT_TRUE(vhost) << vhost.error().Message();
        vhost_ = std::make_unique<rig::ScopedVhost>(std::move(*vhost));
    }
    static void TearDownTestSuite() {
        vhost_.reset();
        broker_.reset();
    }

    std::string url(std::string_view password = "guest") const {
        return broker_->AmqpUrl("guest", password, vhost_->Name());
    }

    std::string ctlRow(const std::vector<std::string>& args) {
        auto out = broker_->Ctl(args);
        EXPECT_TRUE(out) << out.error().Message();
        return out ? *out : "";
    }

    static inline std::unique_ptr<rig::Broker> broker_;
    static inline std::unique_ptr<rig::ScopedVhost> vhost_;
    IoLoop loop_;
};

TEST_F(NewConsumerTest, DeclaresTheQueueDurableAndSetsThePrefetchToTheWorkerCount) {
    const std::string queue = rig::UniqueName("amqp-requests");
    const config::Config cfg = configFor(url(), queue, 5);
    auto made = loop_.Run(make(&cfg));
    ASSERT_TRUE(made);
    ASSERT_TRUE(*made) << made->error().Message();
    EXPECT_THAT(ctlRow({"list_queues", "-q", "--no-table-headers", "-p", vhost_->Name(), "name", "durable"}),
                testing::HasSubstr(queue + "\ttrue"));
    EXPECT_THAT(ctlRow({"list_channels", "-q", "--no-table-headers", "vhost", "number", "prefetch_count",
                        "global_prefetch_count"}),
                testing::HasSubstr(vhost_->Name() + "\t1\t5\t0"));
}

TEST_F(NewConsumerTest, ErrorsOfTheClientComeBackUnchanged) {
    const std::string queue = rig::UniqueName("amqp-transient");
    ASSERT_TRUE(rig::Peer(*broker_, vhost_->Name()).DeclareQueue(queue, false));

    const config::Config wrongPassword = configFor(url("wrong"), queue, 5);
    auto refused = loop_.Run(make(&wrongPassword));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().Message(), R"(Exception (403) Reason: "username or password not allowed")");

    const config::Config nonDurable = configFor(url(), queue, 5);
    auto inequivalent = loop_.Run(make(&nonDurable));
    ASSERT_TRUE(inequivalent && !*inequivalent);
    EXPECT_THAT(inequivalent->error().Message(),
                testing::StartsWith(R"(Exception (406) Reason: "PRECONDITION_FAILED - inequivalent arg 'durable')"));
}

}  // namespace
