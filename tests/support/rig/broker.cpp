#include "rig/broker.hpp"

#include <utility>

#include "rig/amqp_url.hpp"
#include "rig/env_file.hpp"
#include "rig/process.hpp"
#include "rig/rig_dir.hpp"

namespace rig {
base::Result<BrokerSettings> BrokerSettingsFromEnv(const std::map<std::string, std::string>& env) {
    BrokerSettings settings;
    for (auto [key, field] : {std::pair{"RIG_NODE", &settings.node}, std::pair{"RIG_HOST", &settings.host},
                              std::pair{"RIG_BROKER_DIR", &settings.brokerDir},
                              std::pair{"RIG_CA_DIR", &settings.caDir}, std::pair{"RIG_SCRIPT", &settings.script}}) {
        auto value = RequiredValue(env, key);
        if (!value) {
            return base::Fail(value.error());
        }
        *field = std::move(*value);
    }
    for (auto [key, field] :
         {std::pair{"RIG_AMQP_PORT", &settings.amqpPort}, std::pair{"RIG_AMQPS_PORT", &settings.amqpsPort}}) {
        auto port = PortValue(env, key);
        if (!port) {
            return base::Fail(port.error());
        }
        *field = *port;
    }
    return settings;
}

Broker::Broker(BrokerSettings settings) : settings_(std::move(settings)) {}

base::Result<Broker> Broker::FromEnvFile(const std::string& path) {
    auto env = ReadEnvFile(path);
    if (!env) {
        return base::Fail(base::Wrap("no broker rig", env.error()));
    }
    auto settings = BrokerSettingsFromEnv(*env);
    if (!settings) {
        return base::Fail(base::Wrap(path, settings.error()));
    }
    return Broker(std::move(*settings));
}

base::Result<Broker> Broker::FromEnvironment() {
    auto rigDir = RigDirFromEnvironment();
    if (!rigDir) {
        return base::Fail(rigDir.error());
    }
    auto broker = FromEnvFile(*rigDir + "/broker/broker.env");
    if (!broker) {
        return base::Fail(base::Error(broker.error().Message() + " (is it running? scripts/rabbitmq-rig.sh start " +
                                      *rigDir + "/broker)"));
    }
    return broker;
}

std::string Broker::AmqpUrl(std::string_view user, std::string_view password, std::string_view vhost) const {
    return BuildAmqpUrl("amqp", user, password, settings_.host, settings_.amqpPort, vhost);
}

std::string Broker::AmqpsUrl(std::string_view user, std::string_view password, std::string_view vhost,
                             std::string_view host) const {
    return BuildAmqpUrl("amqps", user, password, host.empty() ? std::string_view(settings_.host) : host,
                        settings_.amqpsPort, vhost);
}

base::Result<std::string> Broker::Ctl(const std::vector<std::string>& args, std::string_view input) const {
    std::vector<std::string> argv{settings_.script, "ctl", settings_.brokerDir};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChecked(argv, {.input = input});
}

base::Status Broker::grantAll(std::string_view user, std::string_view vhost) const {
    auto granted = Ctl({"set_permissions", "-p", std::string(vhost), std::string(user), ".*", ".*", ".*"});
    if (!granted) {
        return base::Fail(granted.error());
    }
    return {};
}

base::Status Broker::CreateVhost(std::string_view vhost, std::string_view defaultQueueType) const {
    std::vector<std::string> args = {"add_vhost", std::string(vhost)};
    if (!defaultQueueType.empty()) args.insert(args.end(), {"--default-queue-type", std::string(defaultQueueType)});
    if (auto added = Ctl(args); !added) {
        return base::Fail(added.error());
    }
    return grantAll("guest", vhost);
}

base::Status Broker::DeleteVhost(std::string_view vhost) const {
    if (auto deleted = Ctl({"delete_vhost", std::string(vhost)}); !deleted) {
        return base::Fail(deleted.error());
    }
    return {};
}

base::Status Broker::CreateUser(std::string_view user, std::string_view password, std::string_view vhost) const {
    if (auto added = Ctl({"add_user", std::string(user)}, password); !added) {
        return base::Fail(added.error());
    }
    return grantAll(user, vhost);
}

base::Status Broker::DeleteUser(std::string_view user) const {
    if (auto deleted = Ctl({"delete_user", std::string(user)}); !deleted) {
        return base::Fail(deleted.error());
    }
    return {};
}

base::Result<TestCa> Broker::Ca() const {
    return TestCa::InDirectory(settings_.caDir);
}

}  // namespace rig
