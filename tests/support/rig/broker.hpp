#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rig/test_ca.hpp"

namespace rig {

// Where one rig broker listens and how to reach its node, as scripts/rabbitmq-rig.sh
// writes them to broker.env.
struct BrokerSettings {
    std::string node;
    std::string host;
    std::uint16_t amqpPort = 0;
    std::uint16_t amqpsPort = 0;
    std::string brokerDir;
    std::string caDir;
    std::string script;  // scripts/rabbitmq-rig.sh, which runs rabbitmqctl against the node
};

// BrokerSettings from the lines of broker.env; a missing key or a bad port is an error.
base::Result<BrokerSettings> BrokerSettingsFromEnv(const std::map<std::string, std::string>& env);

// The isolated broker CTest's fixture starts once per run. Tests share it and keep apart by
// vhost (see ScopedVhost) or queue name (see UniqueName). Copying is cheap.
class Broker {
public:
    explicit Broker(BrokerSettings settings);

    // The broker under $RIG_DIR/broker. When there is none the error says how to start it:
    // a test that needs the broker must fail without it, never skip.
    static base::Result<Broker> FromEnvironment();

    // The broker whose settings are in the given broker.env.
    static base::Result<Broker> FromEnvFile(const std::string& path);

    const BrokerSettings& Settings() const { return settings_; }
    const std::string& Host() const { return settings_.host; }
    std::uint16_t AmqpPort() const { return settings_.amqpPort; }
    std::uint16_t AmqpsPort() const { return settings_.amqpsPort; }

    // amqp://user:password@host:port/vhost, each part percent-encoded ("/" is "%2F").
    std::string AmqpUrl(std::string_view user, std::string_view password, std::string_view vhost) const;

    // The same for the TLS listener, whose certificate names localhost, 127.0.0.1 and ::1;
    // `host` replaces the broker's address (127.0.0.1) in the URL when given.
    std::string AmqpsUrl(std::string_view user, std::string_view password, std::string_view vhost,
                         std::string_view host = {}) const;

    // Runs `rabbitmqctl args...` against the node, with `input` on its standard input, and
    // returns its standard output; a non-zero exit is an error carrying what rabbitmqctl
    // said. Each run takes a second or more, so tests set up once per suite where they can.
    base::Result<std::string> Ctl(const std::vector<std::string>& args, std::string_view input = {}) const;

    // A vhost on which guest may configure, write and read everything. With a
    // defaultQueueType ("quorum"), a queue declared there without a type is of that type.
    base::Status CreateVhost(std::string_view vhost, std::string_view defaultQueueType = {}) const;
    base::Status DeleteVhost(std::string_view vhost) const;

    // A user with full permissions on `vhost`. The password goes to rabbitmqctl on its
    // standard input, never on a command line.
    base::Status CreateUser(std::string_view user, std::string_view password, std::string_view vhost) const;
    base::Status DeleteUser(std::string_view user) const;

    // The test CA whose server certificate the TLS listener serves.
    base::Result<TestCa> Ca() const;

private:
    base::Status grantAll(std::string_view user, std::string_view vhost) const;

    BrokerSettings settings_;
};

}  // namespace rig
