// The client against the rig's real broker: opening, refusals, tuning, TLS, time limits.
#include <chrono>
#include <memory>
#include <string>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "amqp/client_properties.hpp"
#include "amqp/connection.hpp"
#include "io_loop.hpp"
#include "rig/rig.hpp"

namespace {

using Conn = std::shared_ptr<amqp::Connection>;
using testing::HasSubstr;

// The address is taken by value so the coroutine's own frame holds the string while Open is
// suspended. Results of loop_.Run come back in layers: the outer one says whether the run
// finished, the inner one whether the operation succeeded.
asio::awaitable<base::Result<Conn>> open(std::string url) { co_return co_await amqp::Connection::Open(url); }

// The by-value pointer keeps the connection object alive until Close has completed.
asio::awaitable<base::Status> closeConn(Conn conn) { co_return co_await conn->Close(); }

// Opens a channel and declares a durable queue: proof that the connection works.
asio::awaitable<base::Status> declare(Conn conn, std::string queue, bool durable) {
    // Each call opens its own channel, so a refusal that closes one channel does not spoil a later
    // declare on the same connection.
    auto channel = co_await conn->OpenChannel();
    if (!channel) co_return base::Fail(channel.error());
    auto declared = co_await (*channel)->QueueDeclare(queue, amqp::QueueDeclareOptions{.Durable = durable});
    if (!declared) co_return base::Fail(declared.error());
    co_return base::Status{};
}

// The rows of `rabbitmqctl list_connections vhost <item>` for one vhost: the item's value.
std::string connectionItem(const rig::Broker& broker, const std::string& vhost, const std::string& item) {
    // Asking for vhost first puts it at the start of each row, with a tab before the item. The two
    // flags keep banner and header lines out of the output that is parsed below.
    auto out = broker.Ctl({"list_connections", "-q", "--no-table-headers", "vhost", item});
    EXPECT_TRUE(out) << out.error().Message();
    // EXPECT_TRUE records the failure but does not leave the function, so this return is what
    // keeps the loop from reading a missing output.
    if (!out) return {};
    std::string found;
    std::size_t start = 0;
    while (start < out->size()) {
        const std::size_t end = out->find('\n', start);
        // On a last line without a newline, end is npos and the length is huge; substr cuts it
        // down to the rest of the text.
        const std::string line = out->substr(start, end - start);
        // The tab in the prefix stops a vhost from matching a longer name that begins the same
        // way. For vhost "v1" the row "v1<tab>60" gives "60". If several connections share the
        // vhost, the last row wins, so tests keep one open at a time.
        if (line.starts_with(vhost + "\t")) found = line.substr(vhost.size() + 1);
        // Without this break, npos + 1 would wrap to 0 and the scan would start over without end.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // An empty string can mean no matching row, a failed command or an item with no value.
    return found;
}

// Broker and vhost are set up once and shared by the tests of a suite, while each test gets a
// fresh loop. Helpers that return a value use EXPECT and hand back null or a marker text, because
// ASSERT works only in functions returning void; the test body then asserts on what it got.
class ConnectionTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto broker = rig::Broker::FromEnvironment();
        ASSERT_TRUE(broker) << broker.error().Message();
        broker_ = std::make_unique<rig::Broker>(*broker);
        auto vhost = rig::ScopedVhost::Create(*broker_, "amqp-conn");
        ASSERT_TRUE(vhost) << vhost.error().Message();
        vhost_ = std::make_unique<rig::ScopedVhost>(std::move(*vhost));
    }
    static void TearDownTestSuite() {
        // Teardown runs in reverse order of creation, so the vhost goes while the broker object it
        // was created through still exists.
        vhost_.reset();
        broker_.reset();
    }

    const rig::Broker& broker() const { return *broker_; }
    const std::string& vhost() const { return vhost_->Name(); }
    // The query is passed without its question mark: "heartbeat=1" is appended as "?heartbeat=1",
    // and an empty query appends nothing.
    std::string url(const std::string& query = "") const {
        return broker().AmqpUrl("guest", "guest", vhost()) + (query.empty() ? "" : "?" + query);
    }

    // What rabbitmqctl shows for our connection on `vhostName`, asked while the loop keeps
    // our connections served (rabbitmqctl can take longer than a heartbeat interval).
    std::string brokerShows(const std::string& vhostName, const std::string& item) {
        return loop_.WhileServing([&] { return connectionItem(broker(), vhostName, item); });
    }

    // Opens, checks the connection works, and returns it open.
    Conn openWorking(const std::string& address) {
        auto conn = loop_.Run(open(address));
        // A run that did not finish is reported only as null here, so callers must assert on the
        // pointer before using it.
        if (!conn) return nullptr;
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a successful result.
        EXPECT_TRUE(*conn) << conn->error().Message();
        if (!*conn) return nullptr;
        // A refused probe marks the test as failed, yet the open connection is still returned so
        // the caller can go on and close it.
        auto declared = loop_.Run(declare(**conn, rig::UniqueName("probe"), false));
        EXPECT_TRUE(declared && *declared) << (declared ? declared->error().Message() : "");
        return **conn;
    }

    // Returns the error text of an opening that should fail. An unexpected success gives an empty
    // string and an unfinished run gives a marker, so neither can equal the text a test expects.
    std::string openError(const std::string& address) {
        auto conn = loop_.Run(open(address));
        if (!conn) return "(did not finish)";
        EXPECT_FALSE(*conn) << "opened " << address;
        return *conn ? "" : conn->error().Message();
    }

    static inline std::unique_ptr<rig::Broker> broker_;
    static inline std::unique_ptr<rig::ScopedVhost> vhost_;
    // Connections held as locals in a test body are destroyed before this member, so the loop
    // outlives those pointers.
    IoLoop loop_;
};

TEST_F(ConnectionTest, DefaultAccountAndVhostWhenTheAddressNamesNeither) {
    // guest on 127.0.0.1 and the vhost "/": what the service uses when RABBITMQ_URL is unset.
    const std::string address = "amqp://" + broker().Host() + ":" + std::to_string(broker().AmqpPort());
    Conn conn = openWorking(address);
    ASSERT_TRUE(conn);
    // A value is found only in a row whose vhost is "/", so this one comparison covers both the
    // default vhost and the default account.
    EXPECT_EQ(brokerShows("/", "user"), "guest");
    auto closed = loop_.Run(closeConn(conn));
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed) << closed->error().Message();
    EXPECT_TRUE(conn->IsClosed());
}

TEST_F(ConnectionTest, VhostFromThePathIncludingAnEncodedSlash) {
    for (const std::string prefix : {"amqp-plain", "amqp/slash"}) {
        // A separate vhost per round means the lookup by vhost can only find the connection opened
        // in this round.
        const std::string name = rig::UniqueName(prefix);
        ASSERT_TRUE(broker().CreateVhost(name));
        // AmqpUrl percent-encodes the vhost, so "/" travels as %2F.
        Conn conn = openWorking(broker().AmqpUrl("guest", "guest", name));
        ASSERT_TRUE(conn) << name;
        EXPECT_EQ(brokerShows(name, "user"), "guest") << name;
        loop_.Run(closeConn(conn));
        EXPECT_TRUE(broker().DeleteVhost(name));
    }
}

TEST_F(ConnectionTest, RefusalsReadAsTheClientsOwnTexts) {
    const std::string forbidden = rig::UniqueName("amqp-forbidden");
    // The vhost is added directly through rabbitmqctl, because guest can open the vhosts that
    // CreateVhost makes, as the test above shows.
    ASSERT_TRUE(broker().Ctl({"add_vhost", forbidden}));  // guest has no permission here
    EXPECT_EQ(openError(broker().AmqpUrl("guest", "not-the-password", vhost())),
              R"(Exception (403) Reason: "username or password not allowed")");
    EXPECT_EQ(openError(broker().AmqpUrl("guest", "guest", forbidden)),
              R"(Exception (403) Reason: "no access to this vhost")");
    // A missing vhost must read exactly like a forbidden one.
    EXPECT_EQ(openError(broker().AmqpUrl("guest", "guest", rig::UniqueName("amqp-missing"))),
              R"(Exception (403) Reason: "no access to this vhost")");
    // External is the only mechanism this address allows, so the opening fails on the choice of
    // mechanism even though the account is valid.
    EXPECT_EQ(openError(url("auth_mechanism=external")),
              R"(Exception (403) Reason: "SASL could not negotiate a shared mechanism")");
    EXPECT_TRUE(broker().DeleteVhost(forbidden));
}

TEST_F(ConnectionTest, AmqplainIsUsedWhenOfferedFirstAndTheBrokerListsIt) {
    // Both mechanisms are allowed and the order in the query is the order of preference, so
    // AMQPLAIN must win although PLAIN would also work.
    Conn conn = openWorking(url("auth_mechanism=amqplain&auth_mechanism=plain"));
    ASSERT_TRUE(conn);
    EXPECT_EQ(brokerShows(vhost(), "auth_mechanism"), "AMQPLAIN");
    loop_.Run(closeConn(conn));
}

TEST_F(ConnectionTest, DeclaringOverANonDurableQueueReturnsTheBrokersRefusal) {
    const std::string queue = rig::UniqueName("amqp-transient");
    auto conn = loop_.Run(open(url()));
    ASSERT_TRUE(conn && *conn);
    auto first = loop_.Run(declare(**conn, queue, false));
    ASSERT_TRUE(first && *first);
    // Same name, other durability: the broker does not alter an existing queue and refuses the
    // mismatch.
    auto second = loop_.Run(declare(**conn, queue, true));
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    // Only the start is compared, up to the queue's name; the wording that follows is left open.
    EXPECT_THAT(second->error().Message(),
                testing::StartsWith(R"(Exception (406) Reason: "PRECONDITION_FAILED - inequivalent arg 'durable' for queue ')" +
                                    queue));
    // The broker closed that channel only; the connection still serves.
    auto third = loop_.Run(declare(**conn, queue, false));
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third) << third->error().Message();
    loop_.Run(closeConn(**conn));
}

// The expected timeout is text because it is compared with rabbitmqctl's output and with the
// client's number turned into a string.
struct TuningCase {
    const char* name;
    const char* query;
    const char* timeout;  // what the broker shows; its own proposal is 60
    // GoogleTest finds this friend through the argument's type and prints the case name instead of
    // the struct's raw bytes.
    friend void PrintTo(const TuningCase& c, std::ostream* os) { *os << c.name; }
};

// Being a suite of its own, it runs the inherited suite setup and teardown again on the same
// static members.
class NegotiatedHeartbeatTest : public ConnectionTest, public testing::WithParamInterface<TuningCase> {};

TEST_P(NegotiatedHeartbeatTest, BrokerShowsTheSettledValue) {
    const std::string name = rig::UniqueName("amqp-tune");
    ASSERT_TRUE(broker().CreateVhost(name));
    const std::string query = GetParam().query;
    Conn conn = openWorking(broker().AmqpUrl("guest", "guest", name) + (query.empty() ? "" : "?" + query));
    ASSERT_TRUE(conn);
    EXPECT_EQ(brokerShows(name, "timeout"), GetParam().timeout);
    // Both ends must agree: the line above checks the broker's view, this one the value the client
    // works with.
    EXPECT_EQ(std::to_string(conn->Tuned().Heartbeat), GetParam().timeout);
    loop_.Run(closeConn(conn));
    EXPECT_TRUE(broker().DeleteVhost(name));
}

// Against the broker's proposal of 60, the lower non-zero value wins: the client's default 10
// gives 10, and 30 gives 30. A zero from the client yields to the other side, giving 60. The names
// become part of the test names, so they must stay unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(WorkedExamples, NegotiatedHeartbeatTest,
                         testing::Values(TuningCase{"NoParameterGives10", "", "10"},
                                         TuningCase{"Heartbeat30Against60Gives30", "heartbeat=30", "30"},
                                         TuningCase{"Heartbeat0TakesTheBrokers60", "heartbeat=0", "60"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, ChannelMaxAndFrameMaxSettleWithTheBroker) {
    Conn conn = openWorking(url("channel_max=100"));
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Tuned().ChannelMax, 100);
    // The frame size is compared with what the broker reports, not with a fixed number, so the
    // test does not depend on the broker's configured limit.
    EXPECT_EQ(std::to_string(conn->Tuned().FrameMax), brokerShows(vhost(), "frame_max"));
    loop_.Run(closeConn(conn));
}

TEST_F(ConnectionTest, BrokerShowsOurClientProperties) {
    Conn conn = openWorking(url());
    ASSERT_TRUE(conn);
    const std::string shown = brokerShows(vhost(), "client_properties");
    // Matching single fragments leaves the order of the properties and any further entries open.
    EXPECT_THAT(shown, HasSubstr(R"({"product","AMQP 0.9.1 Client"})")) << shown;
    EXPECT_THAT(shown, HasSubstr(std::string(R"({"version",")") + amqp::kClientVersion)) << shown;
    EXPECT_THAT(shown, HasSubstr(R"({"platform",")")) << shown;
    // The pieces join to text such as {"basic.nack",true}, so a capability that is listed but not
    // true fails.
    for (const char* capability : {"connection.blocked", "consumer_cancel_notify", "basic.nack", "publisher_confirms"})
        EXPECT_THAT(shown, HasSubstr(std::string(R"({")") + capability + R"(",true})")) << capability;
    loop_.Run(closeConn(conn));
}

TEST_F(ConnectionTest, TlsWithTheTestAuthority) {
    auto ca = broker().Ca();
    ASSERT_TRUE(ca) << ca.error().Message();
    // Through cacertfile only.
    Conn viaFile = openWorking(broker().AmqpsUrl("guest", "guest", vhost(), "localhost") + "?cacertfile=" + ca->caCert);
    ASSERT_TRUE(viaFile);
    EXPECT_EQ(brokerShows(vhost(), "ssl"), "true");
    // Closing before the next opening leaves one row for this vhost, which the later lookup by
    // vhost relies on.
    loop_.Run(closeConn(viaFile));
    // Through the system store, which SSL_CERT_FILE points at the test CA.
    ASSERT_NE(std::getenv("SSL_CERT_FILE"), nullptr);
    // No cacertfile is given here, so trust has to come from the store alone.
    Conn viaStore = openWorking(broker().AmqpsUrl("guest", "guest", vhost()));
    ASSERT_TRUE(viaStore);
    loop_.Run(closeConn(viaStore));
    // With a client certificate as well.
    Conn withCert = openWorking(broker().AmqpsUrl("guest", "guest", vhost()) + "?cacertfile=" + ca->caCert +
                                "&certfile=" + ca->clientCert + "&keyfile=" + ca->clientKey);
    ASSERT_TRUE(withCert);
    // The subject is empty unless the client's certificate reached the broker. A missing row would
    // be empty too and fail as well.
    EXPECT_EQ(brokerShows(vhost(), "peer_cert_subject").empty(), false);
    loop_.Run(closeConn(withCert));
}

TEST_F(ConnectionTest, TlsRefusals) {
    auto ca = broker().Ca();
    ASSERT_TRUE(ca) << ca.error().Message();
    const std::string amqps = broker().AmqpsUrl("guest", "guest", vhost());
    // The broker's certificate names localhost and 127.0.0.1, not the name we check for.
    EXPECT_THAT(openError(amqps + "?cacertfile=" + ca->caCert + "&server_name_indication=wrong.example"),
                HasSubstr("certificate verify failed"));
    // Authorities other than the broker's: the other host's certificate is no CA.
    EXPECT_THAT(openError(amqps + "?cacertfile=" + ca->otherCert), HasSubstr("certificate verify failed"));
    EXPECT_EQ(openError(amqps + "?cacertfile=/nonexistent/ca.pem"),
              "create TLS config from URI: read CA certificate: open /nonexistent/ca.pem: No such file or directory");
    EXPECT_THAT(openError(amqps + "?certfile=/nonexistent/c.pem&keyfile=/nonexistent/c.key"),
                testing::StartsWith("create TLS config from URI: load client certificate: "));
}

// A peer that accepts the TCP connection and then says nothing.
asio::awaitable<base::Result<Conn>> openAgainstSilentPeer(int timeoutMs) {
    auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which is read back below to build the address.
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket held(executor);
    // The accept is started but not awaited, so Open can run on the same loop. The accepted socket
    // lives in this coroutine's frame and stays open, without a byte sent, until Open gives up.
    acceptor.async_accept(held, [](std::error_code) {});
    const std::string address = "amqp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
                                "/?connection_timeout=" + std::to_string(timeoutMs);
    co_return co_await amqp::Connection::Open(address);
}

TEST(ConnectionTimeoutTest, APeerThatNeverAnswersFailsTheOpening) {
    IoLoop loop;
    auto conn = loop.Run(openAgainstSilentPeer(300));
    ASSERT_TRUE(conn);
    ASSERT_FALSE(*conn);
    EXPECT_EQ(conn->error().Message(), R"(Exception (501) Reason: "Connection timed out")");
}

TEST(ConnectionRefusedTest, NothingListeningGivesTheSystemsMessage) {
    IoLoop loop;
    asio::ip::tcp::acceptor probe(loop.Context(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    // Binding and then closing yields a port number that nothing listens on.
    probe.close();
    auto conn = loop.Run(open("amqp://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_TRUE(conn);
    ASSERT_FALSE(*conn);
    EXPECT_EQ(conn->error().Message(), "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

// Many tasks sit in long waits, as workers do in slow SMTP submissions, while the
// connection stays quiet apart from heartbeats. With a 1 s interval the broker drops a
// client that misses two, and we drop a broker silent for 1.5 s.
asio::awaitable<void> workFor(std::chrono::milliseconds span, std::shared_ptr<int> remaining) {
    asio::steady_timer work(co_await asio::this_coro::executor, span);
    co_await work.async_wait(asio::use_awaitable);
    // The count is a plain int with no lock, so the tasks and the loop that polls it must run on
    // one thread.
    --*remaining;
}

// True when every task finished its wait (whenever this machine gets to it) with the
// connection still open.
asio::awaitable<bool> busyFor(std::chrono::milliseconds span, int tasks, Conn conn) {
    auto executor = co_await asio::this_coro::executor;
    auto remaining = std::make_shared<int>(tasks);
    // Detached tasks report back only through the shared count, and each holds its own reference
    // to it.
    for (int i = 0; i < tasks; ++i) asio::co_spawn(executor, workFor(span, remaining), asio::detached);
    asio::steady_timer poll(executor);
    while (*remaining > 0) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(asio::use_awaitable);
    }
    co_return !conn->IsClosed();
}

TEST_F(ConnectionTest, HeartbeatsKeepTheConnectionThroughLongBusyStretches) {
    Conn conn = openWorking(url("heartbeat=1"));
    ASSERT_TRUE(conn);
    ASSERT_EQ(conn->Tuned().Heartbeat, 1);
    // The 4.5 s span covers four whole heartbeat intervals and three times the client's 1.5 s
    // limit, so heartbeats that stall behind the 5000 tasks would cost the connection.
    auto survived = loop_.Run(busyFor(std::chrono::milliseconds(4500), 5000, conn));
    ASSERT_TRUE(survived);
    EXPECT_TRUE(*survived);
    // IsClosed shows only what the client has noticed; a declare needs an answer from the broker.
    auto declared = loop_.Run(declare(conn, rig::UniqueName("after-quiet"), false));
    ASSERT_TRUE(declared);
    EXPECT_TRUE(*declared) << declared->error().Message();
    EXPECT_EQ(brokerShows(vhost(), "timeout"), "1");
    loop_.Run(closeConn(conn));
}

}  // namespace
