// The service binary as a user runs it, against the rig's broker and the scripted SMTP
// server, with requests put in and read back by an independent AMQP client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig/rig.hpp"
#include "service_fixture.hpp"
#include "service_process.hpp"
#include "smtp/scripted_smtp_server.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::ServiceProcess;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

constexpr auto kStartTimeout = 20s;
constexpr auto kLineTimeout = 10s;
constexpr auto kBrokerTimeout = 20s;

constexpr const char* kSmtpFrom = "no-reply@velmora.example";

const std::vector<std::string> kClosingLines = {"Shutdown signal received", "RabbitMQ consumer stopped",
                                                "Email service stopped gracefully"};

std::string RequestFor(std::string_view to) {
    std::string body = R"({"to":")";
    body.append(to).append(R"(","subject":"Confirm your e-mail address","timestamp":"2026-12-15T09:30:00Z",)");
    body.append(R"("from":"accounts@velmora.example","senderName":"Velmora","firstName":"Ada",)");
    body.append(R"("lastName":"Lovelace","userName":"ada","email":")").append(to);
    body.append(R"(","userType":"student","confirmationLink":"https://velmora.example/confirm?token=3f9a1c77e2",)");
    body.append(R"("templateType":"email_confirmation"})");
    return body;
}

// A reply to the end of the data that waits for ReleaseHeld(): an in-flight submission.
smtptest::Script HoldingFinalDot() {
    smtptest::Script script;
    script.rules = {{.verb = ".", .reply = "250 2.0.0 queued", .behaviour = smtptest::Behaviour::Hold}};
    return script;
}

// A loopback port on which nothing listens at the moment.
unsigned short ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A listener that takes connections and never says a word: a broker that hangs in the
// opening handshake.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        for (int peer : peers_) ::close(peer);
        ::close(fd_);
    }
    unsigned short Port() const { return port_; }

    // True once a client has connected.
    bool AcceptOne(std::chrono::milliseconds timeout) {
        timeval limit{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
                      .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return false;
        peers_.push_back(peer);
        return true;
    }

private:
    int fd_;
    unsigned short port_ = 0;
    std::vector<int> peers_;
};

// The header lines of a message, in a set: their order is random by design.
std::set<std::string> HeaderLines(const std::string& content) {
    std::set<std::string> lines;
    const std::size_t end = content.find("\r\n\r\n");
    std::size_t start = 0;
    while (start < end) {
        const std::size_t lineEnd = content.find("\r\n", start);
        lines.insert(content.substr(start, lineEnd - start));
        start = lineEnd + 2;
    }
    return lines;
}

std::string BodyOf(const std::string& content) {
    const std::size_t end = content.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : content.substr(end + 4);
}

std::vector<std::string> From(const std::vector<std::string>& lines, std::size_t first) {
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())), lines.end()};
}

using e2e::QueueCounts;

// Every test gets a vhost and a queue of its own on the shared broker.
class ServiceE2e : public e2e::ServiceTest {
protected:
    ServiceE2e() : ServiceTest("service") {}

    std::string Url(std::string_view password = "guest") const {
        return broker_->AmqpUrl("guest", password, vhost_->Name());
    }

    ServiceProcess::Options Settings(std::int64_t maxWorkers, unsigned short smtpPort) const {
        return ServiceTest::Settings(maxWorkers, e2e::ScriptedPeer(smtpPort));
    }

    static std::unique_ptr<ServiceProcess> Spawn(ServiceProcess::Options options) {
        auto spawned = ServiceProcess::Spawn(EMAIL_SERVICE_BINARY, std::move(options));
        if (!spawned) {
            ADD_FAILURE() << spawned.error().Message();
            return nullptr;
        }
        return std::move(*spawned);
    }

    // Spawns the service and waits for its start line; null (with a failure) otherwise.
    static std::unique_ptr<ServiceProcess> Start(ServiceProcess::Options options) {
        auto service = Spawn(std::move(options));
        if (service && !service->WaitForMessage("Email service started successfully", kStartTimeout)) {
            ADD_FAILURE() << "the service did not start; it wrote:\n" << testing::PrintToString(service->Messages());
            return nullptr;
        }
        // The start line comes before the service asks for the stop signals; one sent in
        // between would end it the default way.
        if (service && !service->WaitUntilCatching({SIGINT, SIGTERM}, kLineTimeout)) {
            ADD_FAILURE() << "the service does not catch SIGINT and SIGTERM after its start line";
            return nullptr;
        }
        return service;
    }

    // Sends the signal and expects exit status 0 after the three closing lines. A worker
    // busy with a delivery finishes it, and may log, between the signal line and the
    // consumer's stop line.
    static void ExpectOrderlyStop(ServiceProcess& service, int signal) {
        service.Signal(signal);
        const auto status = service.WaitForExit(kLineTimeout);
        ASSERT_TRUE(status) << "still running after the signal";
        EXPECT_EQ(e2e::DescribeStatus(*status), "exit status 0");
        const std::vector<std::string> lines = service.Messages();
        ASSERT_GE(lines.size(), kClosingLines.size());
        const auto signalLine = std::find(lines.begin(), lines.end(), kClosingLines.front());
        const std::vector<std::string> lastLines = From(lines, lines.size() - 2);
        EXPECT_TRUE(signalLine < lines.end() - 2) << testing::PrintToString(lines);
        EXPECT_THAT(lastLines, ElementsAre(kClosingLines[1], kClosingLines[2])) << testing::PrintToString(lines);
        EXPECT_EQ(service.CountMessages("Shutdown signal received"), 1u);
        EXPECT_THAT(service.BadLines(), testing::IsEmpty());
    }

    void Publish(std::string_view body) const {
        const auto published = peer_->Publish(queue_, body);
        ASSERT_TRUE(published) << published.error().Message();
    }

    std::uint64_t ReadyMessages() const {
        const auto state = peer_->InspectQueue(queue_);
        EXPECT_TRUE(state) << state.error().Message();
        return state ? state->messages : 0;
    }

    // Polls the broker until `accept` holds for the queue's counts.
    template <class Accept>
    bool WaitForCounts(Accept accept) const {
        return ServiceTest::WaitForCounts(accept, kBrokerTimeout);
    }

    // The broker closes the service's connection (320 CONNECTION_FORCED, "test closes it").
    void CloseServiceConnection() const {
        const auto listed = broker_->Ctl({"list_connections", "-q", "--no-table-headers", "pid", "vhost"});
        ASSERT_TRUE(listed) << listed.error().Message();
        std::istringstream rows(*listed);
        std::string pid, vhost;
        while (std::getline(rows, pid, '\t') && std::getline(rows, vhost)) {
            if (vhost != vhost_->Name()) continue;
            const auto closed = broker_->Ctl({"close_connection", pid, "test closes it"});
            ASSERT_TRUE(closed) << closed.error().Message();
            return;
        }
        FAIL() << "no connection of the service in:\n" << *listed;
    }
};

TEST_F(ServiceE2e, SendsTheRequestedEmailAndAcknowledgesIt) {
    smtptest::ScriptedSmtpServer smtp{smtptest::Script{}};
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto options = Settings(5, smtp.Port());
    options.arguments = {"--queue", "other", "-v"};  // arguments change nothing
    auto service = Start(options);
    ASSERT_TRUE(service);

    const std::string to = "ada.lovelace@example.com";
    Publish(RequestFor(to));
    ASSERT_TRUE(service->WaitForMessage("Successfully sent email to " + to, kLineTimeout));
    ASSERT_TRUE(smtp.WaitForMessages(1, kLineTimeout));

    const std::vector<smtptest::Message> received = smtp.Messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].mailFrom, std::string("MAIL FROM:<") + kSmtpFrom + ">");
    EXPECT_THAT(received[0].recipients, ElementsAre("RCPT TO:<" + to + ">"));
    const std::string content = received[0].Content();
    std::set<std::string> headers = HeaderLines(content);
    // Date and Message-ID differ by run; their forms are checked, then the rest exactly.
    const auto take = [&](const std::string& name) {
        const auto line = std::find_if(headers.begin(), headers.end(),
                                       [&](const std::string& h) { return h.starts_with(name + ": "); });
        if (line == headers.end()) return std::string();
        std::string value = line->substr(name.size() + 2);
        headers.erase(line);
        return value;
    };
    EXPECT_THAT(take("Date"), MatchesRegex("[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} "
                                           "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] [-+][0-9]{4}"));
    EXPECT_THAT(take("Message-ID"), MatchesRegex("<[0-9a-f]{32}@velmora\\.example>"));
    EXPECT_EQ(headers, (std::set<std::string>{
                           std::string("From: ") + kSmtpFrom,
                           "To: " + to,
                           "Subject: Confirm your e-mail address",
                           "MIME-Version: 1.0",
                           "Content-Type: text/html; charset=\"UTF-8\"",
                           "Content-Transfer-Encoding: quoted-printable",
                       }));
    // Quoted-printable: soft breaks joined, "=3D" read back; the rest of the decoding is
    // the Postfix tests' (Python's email package).
    std::string body = std::regex_replace(BodyOf(content), std::regex("=\r\n"), "");
    body = std::regex_replace(body, std::regex("=3D"), "=");
    EXPECT_THAT(body, StartsWith("<!DOCTYPE html>"));
    EXPECT_THAT(body, HasSubstr("Ada Lovelace"));
    EXPECT_THAT(body, HasSubstr("https://velmora.example/confirm?token=3f9a1c77e2"));

    ExpectOrderlyStop(*service, SIGINT);
    EXPECT_EQ(ReadyMessages(), 0u) << "the delivery was not acknowledged";

    const std::vector<std::string> lines = service->Messages();
    ASSERT_EQ(lines.size(), 12u) << testing::PrintToString(lines);
    EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 9),
                ElementsAre("Declaring queue: " + queue_, "Successfully started consuming from queue: " + queue_,
                            "Started 5 email workers", "Email service started successfully",
                            "Processing email for: " + to, "Generated email confirmation template for " + to,
                            "Email sent successfully to " + to, "Successfully processed email for " + to,
                            MatchesRegex("Worker [0-4]: Successfully sent email to " + to)));
}

TEST_F(ServiceE2e, NamesItsConsumerAfterTheProgramAsInvoked) {
    struct Case {
        std::string argv0;
        std::string tag;
    };
    const std::string longName = "/opt/" + std::string(300, 'x') + "/email-service";
    for (const Case& c : {Case{"./email-service", "ctag-./email-service-1"}, Case{longName, ""}}) {
        SCOPED_TRACE(c.argv0.size());
        auto options = Settings(1, ClosedPort());
        options.argv0 = c.argv0;
        auto service = Start(options);
        ASSERT_TRUE(service);
        const auto listed = broker_->Ctl({"list_consumers", "-q", "--no-table-headers", "-p", vhost_->Name(),
                                          "queue_name", "consumer_tag", "ack_required", "prefetch_count"});
        ASSERT_TRUE(listed) << listed.error().Message();
        std::istringstream row(*listed);
        std::string queue, tag, ackRequired, prefetch;
        std::getline(row, queue, '\t');
        std::getline(row, tag, '\t');
        std::getline(row, ackRequired, '\t');
        std::getline(row, prefetch);
        EXPECT_EQ(queue, queue_);
        EXPECT_EQ(ackRequired, "true");
        EXPECT_EQ(prefetch, "1");
        if (c.tag.empty()) {
            // Too long to carry the program name: a short stand-in, still numbered.
            EXPECT_LE(tag.size(), 255u);
            EXPECT_THAT(tag, MatchesRegex("ctag-[^/]+-1"));
        } else {
            EXPECT_EQ(tag, c.tag);
        }
        ExpectOrderlyStop(*service, SIGTERM);
    }
}

TEST_F(ServiceE2e, DropsAnUndecodableBodyForGood) {
    auto service = Start(Settings(2, ClosedPort()));
    ASSERT_TRUE(service);
    Publish("not a request");
    const auto parseFailure = service->WaitForMessage("Failed to parse message: ", kLineTimeout);
    ASSERT_TRUE(parseFailure);
    EXPECT_THAT(service->Messages()[*parseFailure], MatchesRegex("Worker [01]: Failed to parse message: .+"));

    // Once the channel is closed every delivery not settled is back in the queue: an empty
    // queue shows the rejection went without requeue.
    ExpectOrderlyStop(*service, SIGINT);
    EXPECT_EQ(ReadyMessages(), 0u);
    EXPECT_EQ(service->CountMessages("Failed to parse message"), 1u);
}

// The highest resident set size the process has had so far, in KiB (VmHWM).
std::optional<std::uint64_t> PeakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    return std::nullopt;
}

// A body over MAX_MESSAGE_BYTES is rejected for good and never held: the requests on
// either side of it are sent, and the service's peak memory grows by far less than the
// body. (A memory bound, not a speed one.)
TEST_F(ServiceE2e, RejectsABodyOverTheLimitWithoutHoldingIt) {
    constexpr std::uint64_t kBodyBytes = 64 * 1024 * 1024;
    constexpr std::uint64_t kPeakBoundKiB = 20 * 1000;  // 20 MB
    smtptest::ScriptedSmtpServer smtp{smtptest::Script{}};
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto options = Settings(2, smtp.Port());
    // Under AddressSanitizer freed blocks are held back for a while, so the parts of the
    // dropped body would add up in the resident set although each is freed at once.
    options.environment.push_back("ASAN_OPTIONS=quarantine_size_mb=1");
    auto service = Start(options);
    ASSERT_TRUE(service);

    Publish(RequestFor("before@example.com"));
    ASSERT_TRUE(service->WaitForMessage("Successfully sent email to before@example.com", kLineTimeout));
    const auto peakBefore = PeakResidentKiB(service->Pid());
    ASSERT_TRUE(peakBefore);
    Publish(std::string(kBodyBytes, '{'));
    Publish(RequestFor("after@example.com"));

    const auto rejected = service->WaitForMessage("Failed to parse message: ", kBrokerTimeout);
    ASSERT_TRUE(rejected) << testing::PrintToString(service->Messages());
    EXPECT_THAT(service->Messages()[*rejected],
                MatchesRegex("Worker [01]: Failed to parse message: message body of 67108864 bytes exceeds the "
                             "limit of 1048576 bytes"));
    ASSERT_TRUE(service->WaitForMessage("Successfully sent email to after@example.com", kLineTimeout));
    const auto peakAfter = PeakResidentKiB(service->Pid());
    ASSERT_TRUE(peakAfter);
    RecordProperty("peak_resident_kib", std::to_string(*peakAfter));
    EXPECT_LT(*peakAfter - *peakBefore, kPeakBoundKiB) << "peak before " << *peakBefore << " KiB, after " << *peakAfter;
#if !EMAIL_SANITIZED
    EXPECT_LT(*peakAfter, kPeakBoundKiB);
#endif
    EXPECT_THAT(smtp.Messages(), testing::SizeIs(2));

    ExpectOrderlyStop(*service, SIGTERM);
    EXPECT_EQ(ReadyMessages(), 0u) << "the oversized delivery was requeued";
    EXPECT_EQ(service->CountMessages("Failed to parse message"), 1u);
}

TEST_F(ServiceE2e, RequeuesARequestWhoseHandlingFailed) {
    auto service = Start(Settings(1, ClosedPort()));
    ASSERT_TRUE(service);
    const std::string to = "nobody@example.com";
    Publish(R"({"to":")" + to + R"("})");  // decodes, but names no template

    const std::string failure = "Worker 0: Failed to process email: no template type specified for email to " + to +
                                ". Available types: 'email_confirmation'";
    ASSERT_TRUE(service->WaitForCount(failure, 3, kLineTimeout)) << testing::PrintToString(service->Messages());
    const auto lines = service->Messages();
    const auto first = std::find(lines.begin(), lines.end(), failure);
    ASSERT_NE(first, lines.begin());
    EXPECT_EQ(*(first - 1), "Processing email for: " + to);

    ExpectOrderlyStop(*service, SIGINT);
    EXPECT_EQ(ReadyMessages(), 1u) << "the failed request must stay in the queue";
    const auto purged = peer_->PurgeQueue(queue_);
    EXPECT_TRUE(purged) << purged.error().Message();
}

// A publisher's recipient text that holds a line feed, a carriage return or a terminal
// escape cannot add a line of its own to the log, nor reach the operator's terminal raw:
// wherever a line shows it, those characters are escaped. The JSON escapes in the bodies
// are exactly how the service writes them back.
TEST_F(ServiceE2e, RequestTextCannotForgeALogLine) {
    smtptest::ScriptedSmtpServer smtp{smtptest::Script{}};
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto service = Start(Settings(3, smtp.Port()));
    ASSERT_TRUE(service);
    const std::string forged = "2026/12/16 10:00:00 Email sent successfully to admin@example.com";

    // Passes the address check (the escape is in a comment) and is sent.
    const std::string coloured = R"(ada@example.com (\u001b[31mAda\u001b[0m))";
    const std::string colouredShown = R"(ada@example.com (\x1b[31mAda\x1b[0m))";
    Publish(RequestFor(coloured));
    ASSERT_TRUE(service->WaitForMessage("Successfully sent email to " + colouredShown, kLineTimeout))
        << testing::PrintToString(service->Messages());

    // Passes the address check too; the SMTP client refuses the line feed before connecting.
    const std::string brokenComment = R"(ada@example.com (x\n)" + forged + ")";
    Publish(RequestFor(brokenComment));
    // No template type: refused by the handler, with the recipient in the error.
    Publish(R"({"to":"x\r\n)" + forged + R"(\u001b[2K"})");
    const std::string unknownTypeShown = R"(x\r\n)" + forged + R"(\x1b[2K)";
    ASSERT_TRUE(service->WaitForMessage("Failed to send email to " + brokenComment +
                                            ": smtp: A line must not contain CR or LF",
                                        kLineTimeout))
        << testing::PrintToString(service->Messages());
    ASSERT_TRUE(service->WaitForMessage("Failed to process email: no template type specified for email to " +
                                            unknownTypeShown + ". Available types: 'email_confirmation'",
                                        kLineTimeout))
        << testing::PrintToString(service->Messages());
    ExpectOrderlyStop(*service, SIGINT);  // every physical line is a whole log line

    const std::vector<std::string> lines = service->Messages();
    for (const std::string& line : lines) EXPECT_THAT(line, testing::Not(StartsWith("Email sent successfully to admin")));
    for (const std::string& expected :
         {"Processing email for: " + colouredShown, "Generated email confirmation template for " + colouredShown,
          "Email sent successfully to " + colouredShown, "Successfully processed email for " + colouredShown,
          "Processing email for: " + brokenComment, "Generated email confirmation template for " + brokenComment,
          "Processing email for: " + unknownTypeShown}) {
        EXPECT_THAT(lines, testing::Contains(expected));
    }
    EXPECT_THAT(lines, testing::Contains(MatchesRegex(
                           "Worker [0-2]: Failed to process email: failed to send email: smtp: A line must not contain "
                           "CR or LF")));
    ASSERT_TRUE(smtp.WaitForMessages(1, kLineTimeout));
    EXPECT_THAT(smtp.Messages()[0].recipients, ElementsAre("RCPT TO:<ada@example.com>"));
    const auto purged = peer_->PurgeQueue(queue_);  // the two refused requests circle
    EXPECT_TRUE(purged) << purged.error().Message();
}

TEST_F(ServiceE2e, StopWaitsForTheSubmissionInFlightAndTakesNothingMore) {
    smtptest::ScriptedSmtpServer smtp(HoldingFinalDot());
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto service = Start(Settings(3, smtp.Port()));
    ASSERT_TRUE(service);

    Publish(RequestFor("first@example.com"));
    ASSERT_TRUE(smtp.WaitForMessages(1, kLineTimeout));  // its data is in, the reply held
    service->Signal(SIGINT);
    ASSERT_TRUE(service->WaitForMessage("Shutdown signal received", kLineTimeout));

    // The stop has begun: these reach the service's channel but no worker may take them.
    Publish(RequestFor("second@example.com"));
    Publish(RequestFor("third@example.com"));
    EXPECT_TRUE(WaitForCounts([](const QueueCounts& c) { return c.unacknowledged == 3; }));
    EXPECT_FALSE(service->WaitForExit(0ms)) << "Stop did not wait for the busy worker";
    EXPECT_EQ(service->CountMessages("RabbitMQ consumer stopped"), 0u);

    smtp.ReleaseHeld();
    const auto status = service->WaitForExit(kLineTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(e2e::DescribeStatus(*status), "exit status 0");
    EXPECT_EQ(smtp.Messages().size(), 1u);
    const auto lines = service->Messages();
    EXPECT_THAT(From(lines, lines.size() - 5),
                ElementsAre("Email sent successfully to first@example.com",
                            "Successfully processed email for first@example.com",
                            MatchesRegex("Worker [0-2]: Successfully sent email to first@example.com"),
                            "RabbitMQ consumer stopped", "Email service stopped gracefully"));
    EXPECT_EQ(service->CountMessages("Processing email for: "), 1u);

    // The first was acknowledged before the channel closed; the two held back are queued again.
    std::multiset<std::string> queued;
    while (auto got = peer_->Get(queue_)) {
        if (!*got) break;
        queued.insert((*got)->body);
    }
    EXPECT_EQ(queued, (std::multiset<std::string>{RequestFor("second@example.com"), RequestFor("third@example.com")}));
}

TEST_F(ServiceE2e, HeartbeatsKeepTheConnectionWhileEveryWorkerIsBusy) {
    smtptest::ScriptedSmtpServer smtp(HoldingFinalDot());
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto options = Settings(2, smtp.Port());
    options.environment[0] = "RABBITMQ_URL=" + Url() + "?heartbeat=1";
    auto service = Start(options);
    ASSERT_TRUE(service);
    Publish(RequestFor("one@example.com"));
    Publish(RequestFor("two@example.com"));
    ASSERT_TRUE(smtp.WaitForMessages(2, kLineTimeout));  // both workers wait for the server

    // The broker drops a connection that stays silent for two 1 s intervals; this is the
    // time it must survive on heartbeats alone.
    std::this_thread::sleep_for(4s);
    const auto listed = broker_->Ctl({"list_connections", "-q", "--no-table-headers", "vhost", "timeout", "state"});
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_THAT(*listed, HasSubstr(vhost_->Name() + "\t1\trunning"));

    smtp.ReleaseHeld();
    ASSERT_TRUE(service->WaitForCount("Successfully sent email to ", 2, kLineTimeout));
    ExpectOrderlyStop(*service, SIGINT);
    EXPECT_EQ(ReadyMessages(), 0u) << "the acknowledgements were lost with the connection";
}

TEST_F(ServiceE2e, OneWorkerHandlesOneRequestAtATime) {
    smtptest::ScriptedSmtpServer smtp(HoldingFinalDot());
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto service = Start(Settings(1, smtp.Port()));
    ASSERT_TRUE(service);
    const std::vector<std::string> recipients = {"one@example.com", "two@example.com", "three@example.com"};
    for (const std::string& to : recipients) Publish(RequestFor(to));

    ASSERT_TRUE(smtp.WaitForMessages(1, kLineTimeout));
    EXPECT_TRUE(WaitForCounts([](const QueueCounts& c) { return c.unacknowledged == 1 && c.ready == 2; }));
    EXPECT_EQ(smtp.Sessions().size(), 1u);
    EXPECT_EQ(service->CountMessages("Processing email for: "), 1u);

    smtp.ReleaseHeld();
    ASSERT_TRUE(service->WaitForCount("Successfully sent email to ", recipients.size(), kLineTimeout));
    ExpectOrderlyStop(*service, SIGTERM);

    // Each request's lines end before the next one's begin.
    std::vector<std::string> progress;
    for (const std::string& line : service->Messages()) {
        if (line.starts_with("Processing email for: ") || line.starts_with("Worker ")) progress.push_back(line);
    }
    std::vector<std::string> expected;
    for (const std::string& to : recipients) {
        expected.push_back("Processing email for: " + to);
        expected.push_back("Worker 0: Successfully sent email to " + to);
    }
    EXPECT_EQ(progress, expected);
}

TEST_F(ServiceE2e, TwoServicesOnOneQueueSendEveryRequestOnce) {
    smtptest::ScriptedSmtpServer smtp{smtptest::Script{}};
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto first = Start(Settings(2, smtp.Port()));
    ASSERT_TRUE(first);
    auto second = Start(Settings(2, smtp.Port()));
    ASSERT_TRUE(second);

    // amqp-publish is quick enough to put a batch in while both consume.
    std::multiset<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        const std::string to = "user" + std::to_string(i) + "@example.com";
        expected.insert("RCPT TO:<" + to + ">");
        const auto published = rig::RunChecked({"amqp-publish", "--url=" + Url(), "--routing-key=" + queue_,
                                                "--persistent", "--body=" + RequestFor(to)});
        ASSERT_TRUE(published) << published.error().Message();
    }
    ASSERT_TRUE(smtp.WaitForMessages(expected.size(), kBrokerTimeout)) << smtp.Messages().size();
    ASSERT_TRUE(first->WaitForCount("Successfully sent email to ", 1, kLineTimeout));
    ASSERT_TRUE(second->WaitForCount("Successfully sent email to ", 1, kLineTimeout));
    ExpectOrderlyStop(*first, SIGINT);
    ExpectOrderlyStop(*second, SIGINT);

    std::multiset<std::string> sent;
    for (const smtptest::Message& message : smtp.Messages()) sent.insert(message.recipients.begin(), message.recipients.end());
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(first->CountMessages("Successfully sent email to ") + second->CountMessages("Successfully sent email to "),
              expected.size());
    EXPECT_EQ(ReadyMessages(), 0u);
}

// Port 465 speaks TLS from the first byte: with the default SMTP_TLS every send would wait
// minutes for a greeting, so the start says so, once, before anything else.
TEST_F(ServiceE2e, Port465WithStartTlsIsNotedAtStart) {
    const std::string note = "SMTP_PORT is 465, which usually needs SMTP_TLS=implicit (TLS from the first byte)";
    for (const char* tls : {"", "implicit"}) {
        SCOPED_TRACE(tls);
        auto options = Settings(1, 465);
        options.environment.push_back(std::string("SMTP_TLS=") + tls);
        auto service = Start(options);
        ASSERT_TRUE(service);
        ExpectOrderlyStop(*service, SIGTERM);
        const auto lines = service->Messages();
        if (*tls == '\0') {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), note);
            EXPECT_EQ(service->CountMessages(note), 1u);
        } else {
            EXPECT_EQ(service->CountMessages("SMTP_PORT"), 0u) << testing::PrintToString(lines);
        }
    }
}

// With a usable key the start names the record the signatures point to; a signing domain
// that is not the sender's gets a note first.
TEST_F(ServiceE2e, DkimKeyIsReadAtStart) {
    const auto dir = std::filesystem::path(testing::TempDir()) / rig::UniqueName("dkim");
    std::filesystem::create_directories(dir);
    const std::string key = (dir / "key.pem").string();
    const auto made = rig::RunChecked({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key});
    ASSERT_TRUE(made) << made.error().Message();
    for (const char* domain : {"velmora.example", "lernende.example"}) {
        SCOPED_TRACE(domain);
        auto options = Settings(1, ClosedPort());
        options.environment.insert(options.environment.end(),
                                   {std::string("DKIM_DOMAIN=") + domain, "DKIM_SELECTOR=mail", "DKIM_KEY_FILE=" + key});
        auto service = Start(options);
        ASSERT_TRUE(service);
        ExpectOrderlyStop(*service, SIGTERM);
        std::vector<std::string> expected;
        if (std::string_view(domain) != "velmora.example") {
            expected.push_back(std::string("DKIM_DOMAIN \"") + domain +
                               "\" is neither the sender's domain \"velmora.example\" nor a parent of it: receivers "
                               "that apply DMARC will not count the signature");
        }
        expected.push_back(std::string("Signing with DKIM as mail._domainkey.") + domain + " (ed25519-sha256)");
        const auto lines = service->Messages();
        ASSERT_GE(lines.size(), expected.size());
        EXPECT_EQ(std::vector(lines.begin(), lines.begin() + expected.size()), expected);
    }
    std::filesystem::remove_all(dir);
}

// --- What QUIT meets after the message was accepted --------------------------------

struct AfterDeliveryCase {
    const char* name;
    smtptest::Rule quit;
    friend void PrintTo(const AfterDeliveryCase& c, std::ostream* os) { *os << c.name; }
};

class AfterDeliveryTest : public ServiceE2e, public testing::WithParamInterface<AfterDeliveryCase> {};

// The server's 250 to the end of the data delivered the message: whatever QUIT meets after
// it, the request counts as sent and is acknowledged, so the recipient gets it once.
TEST_P(AfterDeliveryTest, RequestIsSentOnceAndAcknowledged) {
    smtptest::Script script;
    script.rules = {GetParam().quit};
    smtptest::ScriptedSmtpServer smtp(script);
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto service = Start(Settings(1, smtp.Port()));
    ASSERT_TRUE(service);

    const std::string to = "ada.lovelace@example.com";
    Publish(RequestFor(to));
    ASSERT_TRUE(service->WaitForMessage("Worker 0: Successfully sent email to " + to, kLineTimeout))
        << testing::PrintToString(service->Messages());
    ASSERT_TRUE(smtp.WaitForClosedSessions(1, kLineTimeout));
    ExpectOrderlyStop(*service, SIGTERM);

    EXPECT_EQ(ReadyMessages(), 0u) << "the delivery was requeued";
    EXPECT_EQ(smtp.Messages().size(), 1u);
    EXPECT_EQ(service->CountMessages("Email sent successfully to " + to), 1u);
    EXPECT_EQ(service->CountMessages("Successfully processed email for " + to), 1u);
    EXPECT_EQ(service->CountMessages("Failed"), 0u) << testing::PrintToString(service->Messages());
}

INSTANTIATE_TEST_SUITE_P(
    Quit, AfterDeliveryTest,
    testing::Values(AfterDeliveryCase{"answered_221", {.verb = "QUIT", .reply = "221 2.0.0 bye"}},
                    AfterDeliveryCase{"answered_250", {.verb = "QUIT", .reply = "250 2.0.0 ok"}},
                    AfterDeliveryCase{"answered_421", {.verb = "QUIT", .reply = "421 4.3.2 shutting down"}},
                    AfterDeliveryCase{"answered_554", {.verb = "QUIT", .reply = "554 5.3.0 error"}},
                    AfterDeliveryCase{"dropped", {.verb = "QUIT", .behaviour = smtptest::Behaviour::Drop}},
                    AfterDeliveryCase{"reset", {.verb = "QUIT", .behaviour = smtptest::Behaviour::Reset}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- An outage of the SMTP server ---------------------------------------------------

// While the server fails every attempt, each request is held back before it goes back to
// the queue, until the process's backoff period ends: 1 s after the first failure, then
// 2 s, 4 s and so on, each shortened by up to a fifth at random. So no request is tried
// twice within one period, and the attempts of 5 requests (on 10 workers) come in rounds of
// at most 5. Once the server is back, every request goes through.
TEST_F(ServiceE2e, HoldsRequestsBackWhileTheSmtpServerFailsThemThenSendsThemAll) {
    constexpr std::size_t kRequests = 5;
    constexpr std::size_t kRounds = 3;
    smtptest::Script script;
    script.rules = {{.verb = "GREETING", .reply = "421 4.3.2 service not available", .untilReleased = true}};
    smtptest::ScriptedSmtpServer smtp(script);
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto service = Start(Settings(10, smtp.Port()));
    ASSERT_TRUE(service);
    for (std::size_t i = 0; i < kRequests; ++i) Publish(RequestFor("user" + std::to_string(i) + "@example.com"));

    ASSERT_TRUE(smtp.WaitForClosedSessions(kRequests * kRounds, kBrokerTimeout)) << smtp.Sessions().size() << " attempts";
    // The server notes each attempt as it accepts it, before it answers: an attempt is
    // noted after it began, and a failure comes after its attempt was noted. So the
    // attempts noted before the end of the nth period number at most 5n, and that end
    // lies at least 0.8 s x (1 + 2 + ... + 2^(n-1)) after the first attempt was noted.
    std::vector<std::chrono::steady_clock::time_point> opened;
    for (const smtptest::SessionRecord& session : smtp.Sessions()) opened.push_back(session.opened);
    std::sort(opened.begin(), opened.end());
    std::chrono::milliseconds earliest{0};
    for (std::size_t n = 1; n < kRounds; ++n) {
        earliest += 800ms * (1 << (n - 1));
        EXPECT_GE(opened[kRequests * n] - opened[0], earliest) << "attempt " << kRequests * n + 1;
    }
    // Each attempt logs its lines as before the backoff.
    EXPECT_TRUE(service->WaitForCount("Failed to process email: failed to send email: 421 4.3.2", kRequests * kRounds,
                                      kLineTimeout));

    // The server recovers; the next round, at the end of the current period, sends everything.
    smtp.ReleaseHeld();
    ASSERT_TRUE(service->WaitForCount("Successfully sent email to ", kRequests, 60s));
    EXPECT_EQ(smtp.Messages().size(), kRequests);
    ExpectOrderlyStop(*service, SIGINT);
    EXPECT_EQ(ReadyMessages(), 0u);
}

// With SMTP_KEEPALIVE the workers' connections carry several messages each (at most as
// many connections as workers), the HELO name goes out as set, and SIGTERM closes every
// kept connection with QUIT before the service exits.
TEST_F(ServiceE2e, KeptConnectionsCarryTheMessagesAndQuitAtTheStop) {
    constexpr std::size_t kRequests = 12;
    smtptest::ScriptedSmtpServer smtp{smtptest::Script{}};
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto options = Settings(3, smtp.Port());
    options.environment.push_back("SMTP_KEEPALIVE=true");
    options.environment.push_back("SMTP_HELO_NAME=mailer.velmora.example");
    auto service = Start(options);
    ASSERT_TRUE(service);
    for (std::size_t i = 0; i < kRequests; ++i) Publish(RequestFor("user" + std::to_string(i) + "@example.com"));
    ASSERT_TRUE(service->WaitForCount("Successfully sent email to ", kRequests, kBrokerTimeout));
    EXPECT_EQ(smtp.Messages().size(), kRequests);

    const std::size_t connections = smtp.Sessions().size();
    EXPECT_GE(connections, 1u);
    EXPECT_LE(connections, 3u);
    EXPECT_EQ(service->CountMessages("SMTP connection opened to 127.0.0.1:" + std::to_string(smtp.Port())),
              connections);
    ExpectOrderlyStop(*service, SIGTERM);
    EXPECT_EQ(service->CountMessages("SMTP connections closed at stop: " + std::to_string(connections)), 1u);
    ASSERT_TRUE(smtp.WaitForClosedSessions(connections, kLineTimeout));
    for (const smtptest::SessionRecord& session : smtp.Sessions()) {
        ASSERT_FALSE(session.commands.empty());
        EXPECT_EQ(session.commands.front(), "EHLO mailer.velmora.example");
        EXPECT_EQ(session.commands.back(), "QUIT");
        EXPECT_EQ(std::count(session.commands.begin(), session.commands.end(), "QUIT"), 1);
    }
    EXPECT_EQ(ReadyMessages(), 0u);
}

// --- Signals ------------------------------------------------------------------------

struct SignalCase {
    const char* name;
    std::vector<int> signals;
    friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

class StopSignalTest : public ServiceE2e, public testing::WithParamInterface<SignalCase> {};

TEST_P(StopSignalTest, StopsOnceWithExitStatusZero) {
    auto service = Start(Settings(2, ClosedPort()));
    ASSERT_TRUE(service);
    const std::size_t before = service->Messages().size();
    for (int signal : GetParam().signals) service->Signal(signal);
    const auto status = service->WaitForExit(kLineTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(e2e::DescribeStatus(*status), "exit status 0");
    EXPECT_EQ(From(service->Messages(), before), kClosingLines);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         testing::Values(SignalCase{"sigint", {SIGINT}}, SignalCase{"sigterm", {SIGTERM}},
                                         SignalCase{"two_quick_sigints", {SIGINT, SIGINT}},
                                         SignalCase{"sigterm_then_sigint", {SIGTERM, SIGINT}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EarlySignalCase {
    const char* name;
    int signal;
    friend void PrintTo(const EarlySignalCase& c, std::ostream* os) { *os << c.name; }
};

class EarlySignalTest : public testing::TestWithParam<EarlySignalCase> {};

// Before the start line the service has asked for no signal: it ends the default way.
TEST_P(EarlySignalTest, EndsTheProcessTheDefaultWay) {
    SilentListener broker;
    ServiceProcess::Options options;
    options.environment = {"RABBITMQ_URL=amqp://guest:guest@127.0.0.1:" + std::to_string(broker.Port()) + "/"};
    auto spawned = ServiceProcess::Spawn(EMAIL_SERVICE_BINARY, options);
    ASSERT_TRUE(spawned) << spawned.error().Message();
    ServiceProcess& service = **spawned;
    ASSERT_TRUE(broker.AcceptOne(kLineTimeout));  // the service hangs in the opening now

    service.Signal(GetParam().signal);
    const auto status = service.WaitForExit(kLineTimeout);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam().signal) << e2e::DescribeStatus(*status);
    EXPECT_THAT(service.Messages(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Signals, EarlySignalTest,
                         testing::Values(EarlySignalCase{"sigint", SIGINT}, EarlySignalCase{"sigterm", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Fatal starts -------------------------------------------------------------------

enum class Fault {
    NoBroker,
    WrongPassword,
    NonDurableQueue,
    ConsumeRefused,
    NoWorkers,
    UnknownSmtpTls,
    MalformedMessageLimit,
    RetryLimitOutOfRange,
    MalformedRetryDelays,
    DelayQueueOfAnotherKind,
    UnknownLogFormat,
    MalformedMetricsAddress,
    MetricsPortTaken,
    UnknownReconnectSetting,
    MalformedSecondAddress,
    MalformedHeloName,
    DkimSettingsPartial,
    DkimKeyTooShort,
    DkimKeyNotAKey,
};

struct FatalCase {
    const char* name;
    Fault fault;
    std::vector<std::string> lines;  // regular expressions, one per line, all of them
    bool reconnect = false;          // RABBITMQ_RECONNECT=true
    friend void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
};

class FatalStartTest : public ServiceE2e, public testing::WithParamInterface<FatalCase> {
protected:
    // Settings of a service that meets the case's fault at start.
    ServiceProcess::Options Faulty(Fault fault) {
        auto options = Settings(2, ClosedPort());
        switch (fault) {
        case Fault::NoBroker:
            options.environment[0] = "RABBITMQ_URL=amqp://guest:guest@127.0.0.1:" + std::to_string(ClosedPort()) + "/";
            break;
        case Fault::WrongPassword:
            options.environment[0] = "RABBITMQ_URL=" + Url("not-the-password");
            break;
        case Fault::NonDurableQueue: {
            const auto declared = peer_->DeclareQueue(queue_, false);
            EXPECT_TRUE(declared) << declared.error().Message();
            break;
        }
        case Fault::ConsumeRefused: {
            // May declare and publish, may not read: basic.consume is refused.
            const auto set = broker_->Ctl({"set_permissions", "-p", vhost_->Name(), "guest", ".*", ".*", "^$"});
            EXPECT_TRUE(set) << set.error().Message();
            break;
        }
        case Fault::NoWorkers:
            options.environment[2] = "MAX_WORKERS=0";
            break;
        case Fault::UnknownSmtpTls:
            options.environment.push_back("SMTP_TLS=ssl");
            break;
        case Fault::MalformedMessageLimit:
            options.environment.push_back("MAX_MESSAGE_BYTES=1 MiB");
            break;
        case Fault::RetryLimitOutOfRange:
            options.environment.push_back("RETRY_LIMIT=1001");
            break;
        case Fault::MalformedRetryDelays:
            options.environment.push_back("RETRY_LIMIT=3");
            options.environment.push_back("RETRY_DELAYS=10s, 1m");
            break;
        case Fault::DelayQueueOfAnotherKind: {
            // A queue of a delay queue's name left by hand, without its expiry and dead-lettering.
            const auto declared = peer_->DeclareQueue(queue_ + ".retry.10s", true);
            EXPECT_TRUE(declared) << declared.error().Message();
            options.environment.push_back("RETRY_LIMIT=3");
            options.environment.push_back("RETRY_DELAYS=10s");
            break;
        }
        case Fault::UnknownLogFormat:
            options.environment.push_back("LOG_FORMAT=logfmt");
            break;
        case Fault::MalformedMetricsAddress:
            options.environment.push_back("METRICS_ADDR=::1:9464");
            break;
        case Fault::MetricsPortTaken:
            portHolder_.emplace();
            options.environment.push_back("METRICS_ADDR=127.0.0.1:" + std::to_string(portHolder_->Port()));
            break;
        case Fault::UnknownReconnectSetting:
            options.environment.push_back("RABBITMQ_RECONNECT=yes");
            break;
        case Fault::MalformedSecondAddress:
            options.environment[0] = "RABBITMQ_URL=" + Url() + " amqp://guest:s3cret@127.0.0.1:99999999999/";
            break;
        case Fault::MalformedHeloName:
            options.environment.push_back("SMTP_HELO_NAME=mailer_1");
            break;
        case Fault::DkimSettingsPartial:
            options.environment.push_back("DKIM_DOMAIN=velmora.example");
            break;
        case Fault::DkimKeyTooShort:
        case Fault::DkimKeyNotAKey: {
            const std::string key = KeyFile();
            if (fault == Fault::DkimKeyTooShort) {
                const auto made = rig::RunChecked({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                                   "rsa_keygen_bits:1024", "-out", key});
                EXPECT_TRUE(made) << made.error().Message();
            } else {
                // Key-like lines that are no key: none of them may reach the log.
                std::ofstream(key) << "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIsecretsecretsecret\n"
                                      "-----END PRIVATE KEY-----\n";
            }
            options.environment.insert(options.environment.end(),
                                       {"DKIM_DOMAIN=velmora.example", "DKIM_SELECTOR=mail", "DKIM_KEY_FILE=" + key});
            break;
        }
        }
        if (GetParam().reconnect) options.environment.push_back("RABBITMQ_RECONNECT=true");
        return options;
    }

    // A key file's name in a folder of the test's own, removed with the test.
    std::string KeyFile() {
        keyDir_ = std::filesystem::path(testing::TempDir()) / rig::UniqueName("dkim");
        std::filesystem::create_directories(keyDir_);
        return (keyDir_ / "key.pem").string();
    }
    void TearDown() override {
        if (!keyDir_.empty()) std::filesystem::remove_all(keyDir_);
    }

    std::optional<SilentListener> portHolder_;  // a listener on the port the endpoint wants
    std::filesystem::path keyDir_;
};

TEST_P(FatalStartTest, WritesOneFatalLineAndExitsWithOne) {
    auto service = Spawn(Faulty(GetParam().fault));
    ASSERT_TRUE(service);
    const auto status = service->WaitForExit(kStartTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(e2e::DescribeStatus(*status), "exit status 1");
    const std::vector<std::string> lines = service->Messages();
    ASSERT_EQ(lines.size(), GetParam().lines.size()) << testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string pattern = GetParam().lines[i];
        for (std::size_t at; (at = pattern.find("QUEUE")) != std::string::npos;) pattern.replace(at, 5, queue_);
        for (std::size_t at; (at = pattern.find("VHOST")) != std::string::npos;) pattern.replace(at, 5, vhost_->Name());
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(pattern))) << lines[i] << "\n  vs " << pattern;
    }
    EXPECT_THAT(service->BadLines(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, FatalStartTest,
    testing::Values(
        FatalCase{"no_broker", Fault::NoBroker, {"Failed to create consumer: .*[Cc]onnection refused.*"}},
        FatalCase{"wrong_password",
                  Fault::WrongPassword,
                  {R"(Failed to create consumer: Exception \(403\) Reason: "username or password not allowed")"}},
        FatalCase{"non_durable_queue_of_the_same_name",
                  Fault::NonDurableQueue,
                  {R"(Failed to create consumer: Exception \(406\) Reason: "PRECONDITION_FAILED - inequivalent arg 'durable' for queue 'QUEUE' in vhost 'VHOST'.*")"}},
        FatalCase{"consume_refused",
                  Fault::ConsumeRefused,
                  {"Declaring queue: QUEUE",
                   R"(Failed to start consumer: Exception \(403\) Reason: "ACCESS_REFUSED - .*queue 'QUEUE' in vhost 'VHOST'.*")"}},
        FatalCase{"no_workers", Fault::NoWorkers, {"Failed to create consumer: MAX_WORKERS must be .*"}},
        FatalCase{"unknown_smtp_tls",
                  Fault::UnknownSmtpTls,
                  {R"(Failed to load config: SMTP_TLS must be "starttls" or "implicit", got "ssl")"}},
        FatalCase{"malformed_message_limit",
                  Fault::MalformedMessageLimit,
                  {R"(Failed to load config: MAX_MESSAGE_BYTES must be a whole number of bytes from 1 to 18446744073709551615, got "1 MiB")"}},
        FatalCase{"retry_limit_out_of_range",
                  Fault::RetryLimitOutOfRange,
                  {R"(Failed to load config: RETRY_LIMIT must be a whole number of attempts from 1 to 1000, got "1001")"}},
        FatalCase{"malformed_retry_delays",
                  Fault::MalformedRetryDelays,
                  {R"(Failed to load config: RETRY_DELAYS must be waits separated by commas, such as "10s,1m,5m", )"
                   R"(each from 1ms to 24h, got "10s, 1m" \(" 1m" is not a length of time such as 500ms, 10s, 5m, 2h or 7d\))"}},
        FatalCase{"delay_queue_of_another_kind",
                  Fault::DelayQueueOfAnotherKind,
                  {R"(Failed to create consumer: Exception \(406\) Reason: "PRECONDITION_FAILED - inequivalent arg '[^']+' for queue 'QUEUE\.retry\.10s' in vhost 'VHOST'.*")"}},
        FatalCase{"unknown_log_format",
                  Fault::UnknownLogFormat,
                  {R"(Failed to load config: LOG_FORMAT must be "text" or "json", got "logfmt")"}},
        FatalCase{"malformed_metrics_address",
                  Fault::MalformedMetricsAddress,
                  {R"(Failed to load config: METRICS_ADDR must be host:port or \[IPv6 address\]:port with a port from 1 to 65535, got "::1:9464")"}},
        FatalCase{"metrics_port_taken",
                  Fault::MetricsPortTaken,
                  {R"(Failed to start metrics endpoint: listen on 127\.0\.0\.1:[0-9]+: Address already in use)"}},
        FatalCase{"unknown_reconnect_setting",
                  Fault::UnknownReconnectSetting,
                  {R"(Failed to load config: RABBITMQ_RECONNECT must be "true" or "false", got "yes")"}},
        // Retrying cannot mend a refusal by the broker: fatal at start with reconnection too.
        FatalCase{"wrong_password_with_reconnection",
                  Fault::WrongPassword,
                  {R"(Failed to create consumer: Exception \(403\) Reason: "username or password not allowed")"},
                  true},
        FatalCase{"non_durable_queue_with_reconnection",
                  Fault::NonDurableQueue,
                  {R"(Failed to create consumer: Exception \(406\) Reason: "PRECONDITION_FAILED - inequivalent arg 'durable' for queue 'QUEUE' in vhost 'VHOST'.*")"},
                  true},
        // Named by its place, without its password.
        FatalCase{"malformed_second_address_with_reconnection",
                  Fault::MalformedSecondAddress,
                  {R"(Failed to create consumer: RABBITMQ_URL address 2 of 2: parse URI: port out of range)"},
                  true},
        FatalCase{"malformed_helo_name",
                  Fault::MalformedHeloName,
                  {R"(Failed to load config: SMTP_HELO_NAME must be a domain name or an address literal )"
                   R"(\(\[192\.0\.2\.1\], \[IPv6:2001:db8::1\]\), got "mailer_1")"}},
        FatalCase{"dkim_settings_partial",
                  Fault::DkimSettingsPartial,
                  {"Failed to load config: DKIM_DOMAIN, DKIM_SELECTOR and DKIM_KEY_FILE must be set together or not "
                   "at all; DKIM_SELECTOR and DKIM_KEY_FILE are unset"}},
        FatalCase{"dkim_key_too_short",
                  Fault::DkimKeyTooShort,
                  {R"(Failed to load DKIM key: DKIM_KEY_FILE "[^"]+/key\.pem" holds an RSA key of 1024 bits; )"
                   R"(DKIM takes RSA of 2048 bits or more, or Ed25519)"}},
        FatalCase{"dkim_key_not_a_key",
                  Fault::DkimKeyNotAKey,
                  {R"(Failed to load DKIM key: DKIM_KEY_FILE "[^"]+/key\.pem" holds no PEM private key )"
                   R"(\(an encrypted one is not read\))"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Loss of the broker -------------------------------------------------------------

enum class Loss { ConnectionClosed, ConsumerCancelled };

struct LossCase {
    const char* name;
    Loss loss;
    friend void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }
};

class BrokerLossTest : public ServiceE2e, public testing::WithParamInterface<LossCase> {};

TEST_P(BrokerLossTest, ServiceStaysUpSilentAndStopsCleanly) {
    auto service = Start(Settings(3, ClosedPort()));
    ASSERT_TRUE(service);
    ASSERT_TRUE(WaitForCounts([](const QueueCounts& c) { return c.consumers == 1; }));

    if (GetParam().loss == Loss::ConnectionClosed) {
        CloseServiceConnection();
    } else {
        // Deleting the queue cancels its consumer; a queue of the same name is then new.
        ASSERT_TRUE(peer_->DeleteQueue(queue_));
        ASSERT_TRUE(peer_->DeclareQueue(queue_, true));
    }
    // Nobody consumes any more: a request stays in the queue, unread.
    Publish(RequestFor("after@example.com"));
    EXPECT_TRUE(WaitForCounts([](const QueueCounts& c) { return c.consumers == 0 && c.ready == 1; }));
    EXPECT_FALSE(service->WaitForExit(0ms)) << "the process must stay up";
    EXPECT_EQ(service->Messages().size(), 4u) << testing::PrintToString(service->Messages());

    ExpectOrderlyStop(*service, SIGINT);
}

INSTANTIATE_TEST_SUITE_P(Broker, BrokerLossTest,
                         testing::Values(LossCase{"connection_closed_by_broker", Loss::ConnectionClosed},
                                         LossCase{"consumer_cancelled_by_broker", Loss::ConsumerCancelled}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without reconnection each address is tried once, in turn, at once; a failure before the
// last is logged and the next one tried, the last one's is fatal.
TEST_F(ServiceE2e, WithoutReconnectionEachAddressIsTriedOnceInTurn) {
    const unsigned short closed = ClosedPort();
    const std::string closedUrl = "amqp://guest:guest@127.0.0.1:" + std::to_string(closed) + "/";
    const std::string refusedLine = "Failed to connect to RabbitMQ at 127.0.0.1:" + std::to_string(closed) +
                                    ": connect to .*[Cc]onnection refused";
    {
        SCOPED_TRACE("the second address answers");
        auto options = Settings(2, ClosedPort());
        options.environment[0] = "RABBITMQ_URL=" + closedUrl + " " + Url();
        auto service = Start(options);
        ASSERT_TRUE(service);
        const auto lines = service->Messages();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_THAT(lines[0], MatchesRegex(refusedLine + "; trying the next address"));
        EXPECT_EQ(lines[1], "Declaring queue: " + queue_);
        ExpectOrderlyStop(*service, SIGTERM);
    }
    {
        SCOPED_TRACE("no address answers");
        auto options = Settings(2, ClosedPort());
        options.environment[0] = "RABBITMQ_URL=" + closedUrl + " " + closedUrl;
        auto service = Spawn(options);
        ASSERT_TRUE(service);
        const auto status = service->WaitForExit(kStartTimeout);
        ASSERT_TRUE(status);
        EXPECT_EQ(e2e::DescribeStatus(*status), "exit status 1");
        EXPECT_THAT(service->Messages(),
                    ElementsAre(MatchesRegex(refusedLine + "; trying the next address"),
                                MatchesRegex("Failed to create consumer: connect to .*[Cc]onnection refused.*")));
        EXPECT_THAT(service->BadLines(), testing::IsEmpty());
    }
}

// --- Reconnection (RABBITMQ_RECONNECT=true) -----------------------------------------

class ReconnectE2e : public ServiceE2e {
protected:
    ServiceProcess::Options Reconnecting(std::int64_t workers, unsigned short smtpPort) const {
        auto options = Settings(workers, smtpPort);
        options.environment.push_back("RABBITMQ_RECONNECT=true");
        return options;
    }

    void CauseLoss(Loss loss) const {
        if (loss == Loss::ConnectionClosed) {
            CloseServiceConnection();
        } else {
            ASSERT_TRUE(peer_->DeleteQueue(queue_));
        }
    }

    std::string ConnectedLine() const {
        return "Connected to RabbitMQ at 127.0.0.1:" + std::to_string(broker_->AmqpPort());
    }
};

class ReconnectAfterLossTest : public ReconnectE2e, public testing::WithParamInterface<LossCase> {};

// One line for the loss, one for the new connection; the same workers take what comes next.
TEST_P(ReconnectAfterLossTest, LogsTheLossReconnectsAndGoesOnSending) {
    smtptest::ScriptedSmtpServer smtp{smtptest::Script{}};
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto service = Start(Reconnecting(3, smtp.Port()));
    ASSERT_TRUE(service);
    EXPECT_EQ(service->CountMessages(ConnectedLine()), 1u);
    ASSERT_TRUE(WaitForCounts([](const QueueCounts& c) { return c.consumers == 1; }));

    CauseLoss(GetParam().loss);
    const std::string reason = GetParam().loss == Loss::ConnectionClosed
                                   ? R"(Exception \(320\) Reason: "CONNECTION_FORCED - test closes it")"
                                   : "the broker cancelled the consumer";
    ASSERT_TRUE(service->WaitForMessage("Reconnected to RabbitMQ at 127.0.0.1:" + std::to_string(broker_->AmqpPort()),
                                        kLineTimeout))
        << testing::PrintToString(service->Messages());
    const auto lines = service->Messages();
    EXPECT_THAT(From(lines, 5), ElementsAre(MatchesRegex("Lost connection to RabbitMQ: " + reason + "; reconnecting"),
                                            "Reconnected to RabbitMQ at 127.0.0.1:" + std::to_string(broker_->AmqpPort())));

    // The queue is declared again (a deleted one anew) and consumed by the same process.
    ASSERT_TRUE(WaitForCounts([](const QueueCounts& c) { return c.consumers == 1; }));
    Publish(RequestFor("after@example.com"));
    ASSERT_TRUE(service->WaitForMessage("Successfully sent email to after@example.com", kLineTimeout));
    EXPECT_TRUE(WaitForCounts([](const QueueCounts& c) { return c.ready == 0 && c.unacknowledged == 0; }));
    EXPECT_EQ(service->CountMessages("Started 3 email workers"), 1u);
    ExpectOrderlyStop(*service, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Broker, ReconnectAfterLossTest,
                         testing::Values(LossCase{"connection_closed_by_broker", Loss::ConnectionClosed},
                                         LossCase{"consumer_cancelled_by_broker", Loss::ConsumerCancelled}),
                         [](const auto& info) { return std::string(info.param.name); });

// A worker busy when the connection goes finishes its send; its ack cannot reach the broker,
// which has requeued the delivery, so the request is sent again on the new connection. The
// old delivery tag is never used on the new channel: the broker would close it (406,
// unknown delivery tag), a second loss.
TEST_F(ReconnectE2e, ABusyWorkerFinishesAndItsRequestIsSentAgainOnTheNewConnection) {
    smtptest::ScriptedSmtpServer smtp(HoldingFinalDot());
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto service = Start(Reconnecting(2, smtp.Port()));
    ASSERT_TRUE(service);

    Publish(RequestFor("inflight@example.com"));
    ASSERT_TRUE(smtp.WaitForMessages(1, kLineTimeout));  // its data is in, the reply held
    CloseServiceConnection();
    ASSERT_TRUE(service->WaitForMessage("Reconnected to RabbitMQ at ", kLineTimeout));
    smtp.ReleaseHeld();

    ASSERT_TRUE(service->WaitForCount("Successfully sent email to inflight@example.com", 2, kLineTimeout))
        << testing::PrintToString(service->Messages());
    EXPECT_TRUE(WaitForCounts([](const QueueCounts& c) { return c.ready == 0 && c.unacknowledged == 0; }));
    EXPECT_EQ(smtp.Messages().size(), 2u);
    EXPECT_EQ(service->CountMessages("Lost connection to RabbitMQ: "), 1u) << testing::PrintToString(service->Messages());
    ExpectOrderlyStop(*service, SIGINT);
}

// Containers start in any order: an address that refuses is logged and the next one tried.
TEST_F(ReconnectE2e, AtStartAnAddressThatRefusesIsLoggedAndTheNextOneTaken) {
    auto options = Reconnecting(2, ClosedPort());
    const unsigned short closed = ClosedPort();
    options.environment[0] = "RABBITMQ_URL=amqp://guest:guest@127.0.0.1:" + std::to_string(closed) + "/ " + Url();
    auto service = Start(options);
    ASSERT_TRUE(service);
    const auto lines = service->Messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[0], MatchesRegex("Failed to connect to RabbitMQ at 127.0.0.1:" + std::to_string(closed) +
                                       ": connect to .*[Cc]onnection refused; next try in 0\\.[4-5] s"));
    EXPECT_EQ(lines[1], ConnectedLine());
    ExpectOrderlyStop(*service, SIGTERM);
}

// A try that hangs in the opening (a peer that never answers) is not waited out: a stop
// signal ends the process at once with status 0, long before the try's time-out.
TEST_F(ReconnectE2e, AStopDuringATryThatHangsExitsAtOnce) {
    SilentListener broker;
    auto options = Reconnecting(2, ClosedPort());
    options.environment[0] = "RABBITMQ_URL=amqp://guest:guest@127.0.0.1:" + std::to_string(broker.Port()) +
                             "/?connection_timeout=600000";
    auto service = Spawn(options);
    ASSERT_TRUE(service);
    ASSERT_TRUE(broker.AcceptOne(kLineTimeout));  // the try hangs in the opening now
    ASSERT_TRUE(service->WaitUntilCatching({SIGINT, SIGTERM}, kLineTimeout));
    service->Signal(SIGTERM);
    const auto status = service->WaitForExit(kLineTimeout);
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_EQ(e2e::DescribeStatus(*status), "exit status 0");
    EXPECT_THAT(service->Messages(), ElementsAre("Shutdown signal received", "Email service stopped gracefully"));
    EXPECT_THAT(service->BadLines(), testing::IsEmpty());
}

// The same after start: the connection is lost, the next address's try hangs in the
// opening, and a stop signal ends the process at once, in order and with status 0.
TEST_F(ReconnectE2e, AStopDuringAReconnectionTryThatHangsExitsAtOnce) {
    SilentListener silent;
    auto options = Reconnecting(2, ClosedPort());
    options.environment[0] = "RABBITMQ_URL=" + Url() + " amqp://guest:guest@127.0.0.1:" + std::to_string(silent.Port()) +
                             "/?connection_timeout=600000";
    auto service = Start(options);
    ASSERT_TRUE(service);
    CloseServiceConnection();
    ASSERT_TRUE(silent.AcceptOne(kLineTimeout)) << testing::PrintToString(service->Messages());
    ExpectOrderlyStop(*service, SIGTERM);
    EXPECT_EQ(service->CountMessages("Reconnected to RabbitMQ at "), 0u);
}

enum class AfterRefusals { AccessRestored, StopSignal };

struct RefusedReconnectCase {
    const char* name;
    AfterRefusals then;
    friend void PrintTo(const RefusedReconnectCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedReconnectTest : public ReconnectE2e, public testing::WithParamInterface<RefusedReconnectCase> {
protected:
    void SetReadPermission(const std::string& pattern) const {
        const auto set = broker_->Ctl({"set_permissions", "-p", vhost_->Name(), "guest", ".*", ".*", pattern});
        ASSERT_TRUE(set) << set.error().Message();
    }
};

// After start a refusal by the broker is not fatal (a password or a permission may be in the
// middle of a change): with the queue's read permission taken away, every try ends at
// basic.consume with 403 and is logged and tried again, until the permission is back (the same
// process consumes again) or a stop signal ends the process at once with status 0.
TEST_P(RefusedReconnectTest, IsLoggedAndTriedAgainUntilAccessReturnsOrAStop) {
    smtptest::ScriptedSmtpServer smtp{smtptest::Script{}};
    ASSERT_TRUE(smtp.Started()) << smtp.Started().error().Message();
    auto service = Start(Reconnecting(2, smtp.Port()));
    ASSERT_TRUE(service && WaitForCounts([](const QueueCounts& c) { return c.consumers == 1; }));
    SetReadPermission("^$");
    CloseServiceConnection();
    ASSERT_TRUE(service->WaitForCount("Failed to connect to RabbitMQ at ", 2, kLineTimeout))
        << testing::PrintToString(service->Messages());
    const std::string refused = "Failed to connect to RabbitMQ at 127.0.0.1:" + std::to_string(broker_->AmqpPort()) +
                                R"(: Exception \(403\) Reason: "ACCESS_REFUSED - .*queue ')" + queue_ +
                                R"('.*"; next try in [0-9]+\.[0-9] s)";
    std::size_t refusals = 0;
    for (const std::string& line : service->Messages()) {
        if (line.starts_with("Failed to connect to RabbitMQ at ")) {
            EXPECT_THAT(line, MatchesRegex(refused));
            ++refusals;
        }
    }
    EXPECT_GE(refusals, 2u);
    EXPECT_EQ(service->CountMessages("Reconnected to RabbitMQ at "), 0u);

    if (GetParam().then == AfterRefusals::AccessRestored) {
        SetReadPermission(".*");
        ASSERT_TRUE(service->WaitForMessage("Reconnected to RabbitMQ at ", kLineTimeout))
            << testing::PrintToString(service->Messages());
        Publish(RequestFor("after@example.com"));
        ASSERT_TRUE(service->WaitForMessage("Successfully sent email to after@example.com", kLineTimeout));
        EXPECT_EQ(service->CountMessages("Started 2 email workers"), 1u);
    }
    ExpectOrderlyStop(*service, SIGTERM);
    if (GetParam().then == AfterRefusals::StopSignal) {
        EXPECT_EQ(service->CountMessages("Reconnected to RabbitMQ at "), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Broker, RefusedReconnectTest,
                         testing::Values(RefusedReconnectCase{"access_restored", AfterRefusals::AccessRestored},
                                         RefusedReconnectCase{"stop_signal", AfterRefusals::StopSignal}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StopWhileRetryingCase {
    const char* name;
    int signal;
    friend void PrintTo(const StopWhileRetryingCase& c, std::ostream* os) { *os << c.name; }
};

class StopWhileRetryingTest : public ReconnectE2e, public testing::WithParamInterface<StopWhileRetryingCase> {};

// No broker at all: each failure is logged, and a stop signal in the backoff ends the
// process at once with status 0.
TEST_P(StopWhileRetryingTest, ExitsAtOnceWithStatusZero) {
    auto options = Reconnecting(2, ClosedPort());
    const unsigned short closed = ClosedPort();
    options.environment[0] = "RABBITMQ_URL=amqp://guest:guest@127.0.0.1:" + std::to_string(closed) + "/";
    auto service = Spawn(options);
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->WaitForCount("Failed to connect to RabbitMQ at 127.0.0.1:", 2, kStartTimeout));
    ASSERT_TRUE(service->WaitUntilCatching({SIGINT, SIGTERM}, kLineTimeout));
    service->Signal(GetParam().signal);
    const auto status = service->WaitForExit(kLineTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(e2e::DescribeStatus(*status), "exit status 0");
    const auto lines = service->Messages();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_THAT(lines[1], MatchesRegex(".*; next try in (0\\.[8-9]|1\\.0) s"));  // the backoff doubles
    EXPECT_THAT(From(lines, lines.size() - 2), ElementsAre("Shutdown signal received", "Email service stopped gracefully"));
    EXPECT_EQ(service->CountMessages("Email service started successfully"), 0u);
    EXPECT_THAT(service->BadLines(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileRetryingTest,
                         testing::Values(StopWhileRetryingCase{"sigint", SIGINT},
                                         StopWhileRetryingCase{"sigterm", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
