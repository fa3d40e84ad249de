#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "rig/rig.hpp"

// The rig support library's own logic, with no peer: URLs, the settings file, running
// processes, and failing loudly when the rig is missing.
namespace {

using namespace std::chrono_literals;

struct UrlCase {
    const char* name;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    const char* vhost;
    const char* url;
    friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }
};

class rig_amqp_url : public ::testing::TestWithParam<UrlCase> {};

TEST_P(rig_amqp_url, Builds) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(rig::BuildAmqpUrl(c.scheme, c.user, c.password, c.host, 5672, c.vhost), c.url);
}

INSTANTIATE_TEST_SUITE_P(
    rig, rig_amqp_url,
    ::testing::Values(
        UrlCase{"default_vhost", "amqp", "guest", "guest", "127.0.0.1", "/", "amqp://guest:guest@127.0.0.1:5672/%2F"},
        UrlCase{"named_vhost", "amqps", "guest", "guest", "localhost", "tests-1", "amqps://guest:guest@localhost:5672/tests-1"},
        UrlCase{"reserved_characters", "amqp", "u:s@r", "p/w?#%", "127.0.0.1", "a b/c",
                "amqp://u%3As%40r:p%2Fw%3F%23%25@127.0.0.1:5672/a%20b%2Fc"},
        UrlCase{"unreserved_kept", "amqp", "a-b.c_d~e", "AZaz09", "127.0.0.1", "v", "amqp://a-b.c_d~e:AZaz09@127.0.0.1:5672/v"},
        UrlCase{"utf8_bytes", "amqp", "\xC3\xA7", "x", "127.0.0.1", "", "amqp://%C3%A7:x@127.0.0.1:5672/"},
        UrlCase{"ipv6_host", "amqp", "guest", "guest", "::1", "/", "amqp://guest:guest@[::1]:5672/%2F"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EnvCase {
    const char* name;
    const char* text;
    std::map<std::string, std::string> settings;  // when it parses
    const char* error;                            // a part of the error text, or nullptr
    friend void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }
};

class rig_env_file : public ::testing::TestWithParam<EnvCase> {};

TEST_P(rig_env_file, Parses) {
    const auto parsed = rig::ParseEnvFile(GetParam().text);
    if (GetParam().error == nullptr) {
        ASSERT_TRUE(parsed) << parsed.error().Message();
        EXPECT_EQ(*parsed, GetParam().settings);
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().Message().find(GetParam().error), std::string::npos) << parsed.error().Message();
    }
}

INSTANTIATE_TEST_SUITE_P(
    rig, rig_env_file,
    ::testing::Values(
        EnvCase{"lines", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}, nullptr},
        EnvCase{"value_holds_equals_and_quotes", "URL=amqp://u:p@h/?a=b\nQ=\"x\"", {{"URL", "amqp://u:p@h/?a=b"}, {"Q", "\"x\""}}, nullptr},
        EnvCase{"empty_value", "A=\n", {{"A", ""}}, nullptr},
        EnvCase{"crlf_comments_blank_lines", "# rig\r\n\r\nA=1\r\n", {{"A", "1"}}, nullptr},
        EnvCase{"no_equals", "A=1\nBROKEN\n", {}, "line 2 is not KEY=VALUE"},
        EnvCase{"empty_key", "=1\n", {}, "line 1 is not KEY=VALUE"},
        EnvCase{"key_twice", "A=1\nA=2\n", {}, "line 2 sets A again"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SettingsCase {
    const char* name;
    const char* removed;  // a key taken out of a good file
    const char* port;     // RIG_AMQP_PORT's value, or nullptr to keep the good one
    const char* error;
    friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }
};

class rig_broker_settings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(rig_broker_settings, RefusesIncompleteFiles) {
    std::map<std::string, std::string> env{
        {"RIG_NODE", "rig-1@localhost"}, {"RIG_HOST", "127.0.0.1"},      {"RIG_AMQP_PORT", "5672"},
        {"RIG_AMQPS_PORT", "5671"},      {"RIG_BROKER_DIR", "/tmp/b"},   {"RIG_CA_DIR", "/tmp/ca"},
        {"RIG_SCRIPT", "/x/rabbitmq-rig.sh"}};
    env.erase(GetParam().removed);
    if (GetParam().port != nullptr) {
        env["RIG_AMQP_PORT"] = GetParam().port;
    }
    const auto settings = rig::BrokerSettingsFromEnv(env);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().Message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    rig, rig_broker_settings,
    ::testing::Values(SettingsCase{"no_node", "RIG_NODE", nullptr, "RIG_NODE is missing"},
                      SettingsCase{"no_script", "RIG_SCRIPT", nullptr, "RIG_SCRIPT is missing"},
                      SettingsCase{"no_tls_port", "RIG_AMQPS_PORT", nullptr, "RIG_AMQPS_PORT is missing"},
                      SettingsCase{"port_not_a_number", "", "56x", "RIG_AMQP_PORT is not a port: 56x"},
                      SettingsCase{"port_too_big", "", "65536", "RIG_AMQP_PORT is not a port: 65536"},
                      SettingsCase{"port_zero", "", "0", "RIG_AMQP_PORT is not a port: 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(rig_broker_settings, ReadsAWholeFile) {
    const auto settings = rig::BrokerSettingsFromEnv(
        {{"RIG_NODE", "rig-1@localhost"}, {"RIG_HOST", "127.0.0.1"}, {"RIG_AMQP_PORT", "41000"},
         {"RIG_AMQPS_PORT", "41001"}, {"RIG_BROKER_DIR", "/tmp/b"}, {"RIG_CA_DIR", "/tmp/ca"},
         {"RIG_SCRIPT", "/x/rabbitmq-rig.sh"}, {"RIG_HOME", "/tmp/b/home"}});
    ASSERT_TRUE(settings) << settings.error().Message();
    const rig::Broker broker(*settings);
    EXPECT_EQ(broker.AmqpUrl("guest", "guest", "/"), "amqp://guest:guest@127.0.0.1:41000/%2F");
    EXPECT_EQ(broker.AmqpsUrl("guest", "guest", "v"), "amqps://guest:guest@127.0.0.1:41001/v");
    EXPECT_EQ(broker.AmqpsUrl("guest", "guest", "v", "localhost"), "amqps://guest:guest@localhost:41001/v");
    EXPECT_EQ(settings->node, "rig-1@localhost");
    EXPECT_EQ(settings->script, "/x/rabbitmq-rig.sh");
}

TEST(rig_process, RoundTripsInputLargerThanAPipe) {
    std::string input;
    for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) {
        input += std::to_string(i) + '\n';
    }
    input += '\0';
    const auto result = rig::RunProcess({"cat"}, {.input = input});
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->exitStatus, 0);
    EXPECT_TRUE(result->out == input) << "output differs from input, " << result->out.size() << " bytes";
}

struct StatusCase {
    const char* name;
    const char* script;  // for sh -c
    int exitStatus;
    const char* out;
    const char* err;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class rig_process_status : public ::testing::TestWithParam<StatusCase> {};

TEST_P(rig_process_status, Reports) {
    const auto result = rig::RunProcess({"sh", "-c", GetParam().script});
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->exitStatus, GetParam().exitStatus);
    EXPECT_EQ(result->out, GetParam().out);
    EXPECT_EQ(result->err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(rig, rig_process_status,
                         ::testing::Values(StatusCase{"success", "printf out", 0, "out", ""},
                                           StatusCase{"exit_code", "printf no >&2; exit 3", 3, "", "no"},
                                           StatusCase{"streams_apart", "printf a; printf b >&2; printf c", 0, "ac", "b"},
                                           StatusCase{"killed_by_signal", "kill -TERM $$", 128 + 15, "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The child exits without reading: our write fails with EPIPE, and the SIGPIPE that comes
// with it must not end the test process.
TEST(rig_process, ChildThatIgnoresItsInput) {
    const auto result = rig::RunProcess({"true"}, {.input = std::string(1 << 20, 'x')});
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->exitStatus, 0);
}

// A test that ignores or blocks SIGPIPE for itself must not pass that on: a child such as
// `yes | head` relies on the signal to end.
TEST(rig_process, ChildStartsWithSigpipeAtItsDefault) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &pipe, &previousMask);
    const auto previousAction = std::signal(SIGPIPE, SIG_IGN);
    const auto result = rig::RunProcess({"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"});
    std::signal(SIGPIPE, previousAction);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    ASSERT_TRUE(result) << result.error().Message();
    std::istringstream lines(result->out);
    int masks = 0;
    for (std::string name, hex; lines >> name >> hex; ++masks) {
        const unsigned long long mask = std::stoull(hex, nullptr, 16);
        EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << name << " " << hex;
    }
    EXPECT_EQ(masks, 2) << result->out;
}

TEST(rig_process, KillsAProcessThatOutlivesItsTimeout) {
    const auto began = std::chrono::steady_clock::now();
    const auto result = rig::RunProcess({"sleep", "30"}, {.timeout = 300ms});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().Message().find("still running after 300 ms; killed"), std::string::npos)
        << result.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST(rig_process, MissingProgramIsAnError) {
    const auto result = rig::RunProcess({"rig-no-such-program"});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().Message().find("start rig-no-such-program"), std::string::npos)
        << result.error().Message();
}

TEST(rig_process, EnvironmentAddsAndReplaces) {
    ::setenv("RIG_TEST_REPLACED", "old", 1);
    const auto result = rig::RunProcess({"sh", "-c", "printf '%s %s' \"$RIG_TEST_ADDED\" \"$RIG_TEST_REPLACED\""},
                                        {.environment = {"RIG_TEST_ADDED=a b", "RIG_TEST_REPLACED=new"}});
    ::unsetenv("RIG_TEST_REPLACED");
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->out, "a b new");
}

TEST(rig_process, CheckedRunCarriesTheFailure) {
    const auto result = rig::RunChecked({"sh", "-c", "echo 'queue not found' >&2; exit 2"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "sh -c echo 'queue not found' >&2; exit 2: exit status 2: queue not found");
}

// Sets an environment variable for one test and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value == nullptr ? ::unsetenv(name) : ::setenv(name, value, 1);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A test that needs a peer must fail, saying how to provide it, never pass or skip.
TEST(rig_missing, NoRigDirSaysHowToRun) {
    const ScopedEnv unset("RIG_DIR", nullptr);
    const auto broker = rig::Broker::FromEnvironment();
    ASSERT_FALSE(broker);
    EXPECT_NE(broker.error().Message().find("RIG_DIR is not set: run this test through ctest"), std::string::npos);
    const auto ca = rig::TestCa::FromEnvironment();
    ASSERT_FALSE(ca);
    EXPECT_NE(ca.error().Message().find("RIG_DIR is not set"), std::string::npos);
}

TEST(rig_missing, EmptyRigDirSaysWhatToStart) {
    const auto dir = std::filesystem::temp_directory_path() / rig::UniqueName("rig-empty");
    std::filesystem::create_directories(dir);
    const ScopedEnv set("RIG_DIR", dir.c_str());
    const auto broker = rig::Broker::FromEnvironment();
    const auto ca = rig::TestCa::FromEnvironment();
    std::filesystem::remove_all(dir);

    ASSERT_FALSE(broker);
    EXPECT_NE(broker.error().Message().find("broker.env"), std::string::npos) << broker.error().Message();
    EXPECT_NE(broker.error().Message().find("scripts/rabbitmq-rig.sh start " + dir.string() + "/broker"),
              std::string::npos)
        << broker.error().Message();
    ASSERT_FALSE(ca);
    EXPECT_NE(ca.error().Message().find("scripts/test-ca.sh " + dir.string() + "/ca"), std::string::npos)
        << ca.error().Message();
}

TEST(rig_unique_name, DistinctAcrossCalls) {
    const std::string first = rig::UniqueName("q");
    const std::string second = rig::UniqueName("q");
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.starts_with("q-" + std::to_string(::getpid()) + "-")) << first;
}

}  // namespace
