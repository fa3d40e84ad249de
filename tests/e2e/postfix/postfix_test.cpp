// The service binary against a real submission server: the rig's broker, and the rig's
// Postfix with Dovecot SASL (STARTTLS or TLS from the first byte, the certificate checked
// against the test CA, strict envelopes). Requests go in through an independent AMQP
// client; what arrives is read from Postfix's Maildir.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dkim_judges/judges.hpp"
#include "rig/rig.hpp"
#include "service_fixture.hpp"
#include "service_process.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::ServiceProcess;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::SizeIs;

constexpr auto kLineTimeout = 10s;
// A bound for a test gone wrong; a working rig delivers in well under a second.
constexpr auto kDeliveryTimeout = 60s;

struct Request {
    std::string to;
    std::string subject = "Confirm your e-mail address";
    std::string firstName = "Ada";
    std::string link = "https://velmora.example/confirm?token=3f9a1c77e2";

    std::string Json() const {
        return R"({"to":")" + to + R"(","subject":")" + subject +
               R"(","timestamp":"2026-12-15T09:30:00Z","from":"accounts@velmora.example","senderName":"Velmora",)"
               R"("firstName":")" + firstName +
               R"(","lastName":"Lovelace","userName":"ada","email":"ada@example.com","userType":"student",)"
               R"("confirmationLink":")" + link + R"(",)"
               R"("templateType":"email_confirmation"})";
    }
};

// Sets NAME to `value` in the service's environment.
void Set(ServiceProcess::Options& options, const std::string& name, const std::string& value) {
    std::erase_if(options.environment, [&](const std::string& entry) { return entry.starts_with(name + "="); });
    options.environment.push_back(name + "=" + value);
}

// What email-preview renders for the request: the body the service must send.
// What Python's email package (policy=default) reads in a delivered message.
struct Decoded {
    std::string subject, fromName, fromAddress, toName, toAddress, html, text;
    std::string partTypes;  // the leaf parts' content types in order, joined by commas
};

Decoded DecodedByPython(const rig::DeliveredMessage& message) {
    const auto out = rig::RunChecked({"/usr/bin/python3", DECODE_MESSAGE_SCRIPT, message.file}, {});
    EXPECT_TRUE(out) << out.error().Message();
    std::vector<std::string> items;
    std::string_view rest = out ? std::string_view(*out) : std::string_view();
    for (std::size_t end; (end = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
        items.emplace_back(rest.substr(0, end));
    }
    EXPECT_EQ(items.size(), 8u);
    items.resize(8);
    return {items[0], items[1], items[2], items[3], items[4], items[5], items[6], items[7]};
}

std::string PreviewOf(const Request& request) {
    const auto rendered = rig::RunChecked({EMAIL_PREVIEW_BINARY}, {.input = request.Json()});
    EXPECT_TRUE(rendered) << rendered.error().Message();
    return rendered.value_or("");
}

// The text part that `email-preview --text` shows for the request.
std::string TextPreviewOf(const Request& request) {
    const auto rendered = rig::RunChecked({EMAIL_PREVIEW_BINARY, "--text"}, {.input = request.Json()});
    EXPECT_TRUE(rendered) << rendered.error().Message();
    return rendered.value_or("");
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Each test has a vhost and a queue of its own on the shared broker, and recipients of its
// own on the shared Postfix.
class ServiceThroughPostfix : public e2e::PostfixServiceTest {
protected:
    ServiceThroughPostfix() : PostfixServiceTest("postfix") {}

    // The service set to submit through the rig's submission port, as its account, with
    // the test CA as the only trusted root.
    ServiceProcess::Options Settings(int maxWorkers) const {
        return PostfixSettings(maxWorkers);
    }

    void Publish(const Request& request, const rig::Publishing& publishing = {}) const {
        const auto published = peer_->Publish(queue_, request.Json(), publishing);
        ASSERT_TRUE(published) << published.error().Message();
    }

    // The one message that reached `recipient`, once everything is settled on both sides.
    std::optional<rig::DeliveredMessage> DeliveredOnce(const std::string& recipient) const {
        const auto delivered = postfix_->AwaitDelivered(recipient, 1, kDeliveryTimeout);
        if (!delivered) {
            ADD_FAILURE() << delivered.error().Message();
            return std::nullopt;
        }
        if (delivered->size() != 1) {
            ADD_FAILURE() << recipient << " got " << delivered->size() << " copies";
            return std::nullopt;
        }
        return delivered->front();
    }

    // The service's own Date (local time, numeric zone) and Message-ID (a hash at the
    // sender's domain): the rig's Postfix adds neither, as a stock one would not for a client
    // on another host. And the sign of a session over TLS with authentication.
    static void ExpectServiceDateAndMessageId(const rig::DeliveredMessage& message) {
        EXPECT_THAT(message.Values("Date"),
                    ElementsAre(MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} "
                                             "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] [-+][0-9]{4}")));
        EXPECT_THAT(message.Values("Message-ID"), ElementsAre(MatchesRegex("<[0-9a-f]{32}@velmora\\.example>")));
        EXPECT_THAT(message.Values("Content-Transfer-Encoding"), ElementsAre("quoted-printable"));
        EXPECT_THAT(message.Values("Received"), ElementsAre(MatchesRegex(".* with ESMTPSA .*")));
    }

};

TEST_F(ServiceThroughPostfix, DeliversEachRequestOnceAsEmailPreviewRendersIt) {
    auto service = Start(Settings(3));
    ASSERT_TRUE(service);
    std::vector<Request> requests;
    for (int i = 0; i < 5; ++i) {
        requests.push_back({.to = rig::UniqueName("ada") + "@example.com"});
    }
    // Non-ASCII in the subject and the body: both go 7-bit, and read back unchanged.
    requests[1].subject = "Best\xc3\xa4tige deine E-Mail-Adresse";
    requests[1].firstName = "Zo\xc3\xab";
    for (const Request& request : requests) {
        Publish(request);
    }

    ASSERT_TRUE(AwaitSettled(kDeliveryTimeout)) << testing::PrintToString(service->Messages());
    for (const Request& request : requests) {
        SCOPED_TRACE(request.to);
        const auto message = DeliveredOnce(request.to);
        ASSERT_TRUE(message);
        EXPECT_THAT(message->Values("From"), ElementsAre("no-reply@velmora.example"));
        EXPECT_THAT(message->Values("To"), ElementsAre(request.to));
        EXPECT_THAT(message->Values("MIME-Version"), ElementsAre("1.0"));
        EXPECT_THAT(message->Values("Content-Type"), ElementsAre("text/html; charset=\"UTF-8\""));
        EXPECT_THAT(message->Values("Return-Path"), ElementsAre("<no-reply@velmora.example>"));
        ExpectServiceDateAndMessageId(*message);
        // What a mail program shows: the request's subject and the preview's HTML, exactly.
        const Decoded decoded = DecodedByPython(*message);
        EXPECT_EQ(decoded.subject, request.subject);
        EXPECT_EQ(decoded.html, PreviewOf(request));
        EXPECT_EQ(service->CountMessages("Email sent successfully to " + request.to), 1u);
    }
    ExpectOrderlyStop(*service, kLineTimeout);
}

TEST_F(ServiceThroughPostfix, AWrongPasswordFailsWith535AndDeliversNothing) {
    auto settings = Settings(1);
    Set(settings, "SMTP_PASS", postfix_->Settings().password + "x");
    auto service = Start(settings);
    ASSERT_TRUE(service);
    const Request request{.to = rig::UniqueName("ada") + "@example.com"};
    Publish(request);

    const auto failed = service->WaitForMessage("Failed to send email to " + request.to + ": ", kLineTimeout);
    ASSERT_TRUE(failed) << testing::PrintToString(service->Messages());
    EXPECT_THAT(service->Messages()[*failed], HasSubstr(": 535 "));
    ExpectOrderlyStop(*service, kLineTimeout);

    for (const std::string& line : service->Messages()) {
        EXPECT_THAT(line, testing::Not(HasSubstr(postfix_->Settings().password))) << "a line shows the password";
    }
    const auto empty = postfix_->QueueIsEmptyFor(request.to);
    ASSERT_TRUE(empty) << empty.error().Message();
    EXPECT_TRUE(*empty);
    const auto delivered = postfix_->DeliveredTo(request.to);
    ASSERT_TRUE(delivered) << delivered.error().Message();
    EXPECT_THAT(*delivered, SizeIs(0));
    // The request waits on the broker for a later try.
    const auto counts = Counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->ready, 1u);
    EXPECT_EQ(counts->unacknowledged, 0u);
}

// Display names belong in the header; the envelope takes the bare address, which
// Postfix's strict envelope check asks for.
TEST_F(ServiceThroughPostfix, DisplayNamesStayInTheHeaderAndTheEnvelopeTakesTheAddress) {
    auto settings = Settings(1);
    Set(settings, "SMTP_FROM", "Velmora <no-reply@velmora.example>");
    auto service = Start(settings);
    ASSERT_TRUE(service);
    const std::string address = rig::UniqueName("ada") + "@example.com";
    const Request request{.to = "Ada Lovelace <" + address + ">"};
    Publish(request);

    ASSERT_TRUE(AwaitSettled(kDeliveryTimeout)) << testing::PrintToString(service->Messages());
    const auto message = DeliveredOnce(address);
    ASSERT_TRUE(message);
    EXPECT_THAT(message->Values("To"), ElementsAre(request.to));
    EXPECT_THAT(message->Values("From"), ElementsAre("Velmora <no-reply@velmora.example>"));
    EXPECT_THAT(message->Values("Return-Path"), ElementsAre("<no-reply@velmora.example>"));
    const Decoded decoded = DecodedByPython(*message);
    EXPECT_EQ(decoded.toName, "Ada Lovelace");
    EXPECT_EQ(decoded.toAddress, address);
    EXPECT_EQ(decoded.fromName, "Velmora");
    EXPECT_EQ(decoded.html, PreviewOf(request));
    ExpectOrderlyStop(*service, kLineTimeout);
}

// An IPv6 literal, bare or in brackets, reaches Postfix on ::1 and is checked against the
// certificate's IP address.
TEST_F(ServiceThroughPostfix, Ipv6LiteralHostsDeliver) {
    ASSERT_FALSE(postfix_->Settings().host6.empty()) << "the rig found no IPv6 loopback to listen on";
    for (const std::string host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        auto settings = Settings(1);
        Set(settings, "SMTP_HOST", host);
        auto service = Start(settings);
        ASSERT_TRUE(service);
        const Request request{.to = rig::UniqueName("ada") + "@example.com"};
        Publish(request);

        ASSERT_TRUE(AwaitSettled(kDeliveryTimeout)) << testing::PrintToString(service->Messages());
        const auto message = DeliveredOnce(request.to);
        ASSERT_TRUE(message);
        EXPECT_THAT(message->Values("Received"), ElementsAre(MatchesRegex(".* \\[IPv6:::1\\]\\).*")));
        ExpectServiceDateAndMessageId(*message);
        ExpectOrderlyStop(*service, kLineTimeout);
    }
}

// The three messages of the judges (the sample request; a non-ASCII subject and recipient
// name; a display-name recipient), as Postfix delivered them, judged offline by
// SpamAssassin and rspamd beside the same HTML as Python's email package makes a message
// of it (HTML alone). SpamAssassin must give at most 0.1, and rspamd no more than it gives
// Python's message; every rule that fires is printed. With the text part, neither judge
// may find the message HTML-only.
class SpamJudges : public ServiceThroughPostfix {
protected:
    void JudgeTheThreeMessages(bool textPart, const std::string& link) {
        auto settings = Settings(1);
        const std::string from = "Velmora <no-reply@velmora.example>";
        Set(settings, "SMTP_FROM", from);
        if (textPart) Set(settings, "EMAIL_TEXT_PART", "true");
        auto service = Start(settings);
        ASSERT_TRUE(service);
        struct Judged {
            const char* name;
            std::string address;
            Request request;
        };
        const std::string sample = rig::UniqueName("ada.lovelace") + "@example.com";
        const std::string zoe = rig::UniqueName("zoe") + "@example.com";
        const std::string ada = rig::UniqueName("ada") + "@example.com";
        std::vector<Judged> judged = {
            {"SampleRequest", sample, {.to = sample, .link = link}},
            {"NonAsciiSubjectAndName", zoe,
             {.to = "Zo\xc3\xab M\xc3\xbcller <" + zoe + ">", .subject = "Best\xc3\xa4tige deine E-Mail-Adresse",
              .firstName = "Zo\xc3\xab", .link = link}},
            {"DisplayNameRecipient", ada, {.to = "Ada Lovelace <" + ada + ">", .link = link}},
        };
        for (const Judged& j : judged) Publish(j.request);
        ASSERT_TRUE(AwaitSettled(kDeliveryTimeout)) << testing::PrintToString(service->Messages());

        const std::string folder = std::string(std::getenv("RIG_DIR")) + "/judged";
        std::filesystem::create_directories(folder);
        const auto scoreOf = [](const std::string& json, const std::string& judge) {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(json, m, std::regex("\"" + judge + "\": \\{\"score\": (-?[0-9.]+)")))
                << json;
            return m.empty() ? 1e9 : std::stod(m[1]);
        };
        const std::string form = textPart ? ".text-part" : "";
        for (const Judged& j : judged) {
            SCOPED_TRACE(j.name);
            const auto message = DeliveredOnce(j.address);
            ASSERT_TRUE(message);
            const std::string html = folder + "/" + j.name + form + ".html";
            const std::string reference = folder + "/" + j.name + form + ".python.eml";
            std::ofstream(html, std::ios::binary) << PreviewOf(j.request);
            // Kept beside the reference, for a reader of the scores.
            std::filesystem::copy_file(message->file, folder + "/" + j.name + form + ".service.eml",
                                       std::filesystem::copy_options::overwrite_existing);
            const auto made = rig::RunChecked({"/usr/bin/python3", JUDGE_SCRIPT, "reference", from, j.request.to,
                                               j.request.subject, html, reference});
            ASSERT_TRUE(made) << made.error().Message();
            const auto ours = rig::RunChecked({"/usr/bin/python3", JUDGE_SCRIPT, "score", message->file,
                                               "no-reply@velmora.example", j.address});
            ASSERT_TRUE(ours) << ours.error().Message();
            const auto theirs = rig::RunChecked({"/usr/bin/python3", JUDGE_SCRIPT, "score", reference,
                                                 "no-reply@velmora.example", j.address});
            ASSERT_TRUE(theirs) << theirs.error().Message();
            std::cout << "judged " << j.name << form << "\n  service: " << *ours << "  python:  " << *theirs
                      << std::flush;
            EXPECT_LE(scoreOf(*ours, "spamassassin"), 0.1) << *ours;
            EXPECT_LE(scoreOf(*ours, "rspamd"), scoreOf(*theirs, "rspamd")) << *ours;
            if (textPart) {
                EXPECT_THAT(*ours, testing::Not(HasSubstr("MIME_HTML_ONLY")));
            }
            // The HTML and the texts read back as the request gave them.
            const Decoded decoded = DecodedByPython(*message);
            EXPECT_EQ(decoded.html, PreviewOf(j.request));
            EXPECT_EQ(decoded.text, textPart ? TextPreviewOf(j.request) : "");
            EXPECT_EQ(decoded.subject, j.request.subject);
            EXPECT_EQ(decoded.toAddress, j.address);
        }
        const Decoded zoeDecoded = DecodedByPython(*DeliveredOnce(zoe));
        EXPECT_EQ(zoeDecoded.toName, "Zo\xc3\xab M\xc3\xbcller");
        EXPECT_EQ(zoeDecoded.fromName, "Velmora");
        ExpectOrderlyStop(*service, kLineTimeout);
    }
};

TEST_F(SpamJudges, HtmlOnlyMessagesScoreWithinTheGoals) {
    JudgeTheThreeMessages(false, "https://velmora.example/confirm?token=3f9a1c77e2");
}

// rspamd counts the links of both parts of a multipart/alternative message and adds
// URI_COUNT_ODD for an odd count. The text part writes each link of the HTML out once, so
// the count is even; but rspamd finds a URL in plain text only under a top-level domain it
// knows, and takes an HTML link under any. A link under a reserved name (.example) is
// then counted in the HTML alone, so the link here is under a registered one, as a real
// confirmation link is.
TEST_F(SpamJudges, MessagesWithTheTextPartScoreWithinTheGoals) {
    JudgeTheThreeMessages(true, "https://velmora.com/confirm?token=3f9a1c77e2");
}

// The Message-ID names the request, not the attempt: a request published twice arrives
// twice with one Message-ID, so the mailbox can fold the copies; the publisher's
// message-id property, when set, decides it instead of the body.
TEST_F(ServiceThroughPostfix, MessageIdIsTheSameForEveryCopyOfARequest) {
    auto service = Start(Settings(1));
    ASSERT_TRUE(service);
    const Request twice{.to = rig::UniqueName("ada") + "@example.com"};
    const Request keyed{.to = rig::UniqueName("ada") + "@example.com"};
    Publish(twice);
    Publish(twice);
    Publish(keyed, {.messageId = "velmora-request-42"});
    Publish(keyed);
    ASSERT_TRUE(AwaitSettled(kDeliveryTimeout)) << testing::PrintToString(service->Messages());

    const auto idsOf = [&](const std::string& recipient) {
        std::vector<std::string> ids;
        const auto delivered = postfix_->AwaitDelivered(recipient, 2, kDeliveryTimeout);
        EXPECT_TRUE(delivered) << delivered.error().Message();
        for (const auto& message : delivered.value_or(std::vector<rig::DeliveredMessage>{})) {
            const auto values = message.Values("Message-ID");
            EXPECT_THAT(values, ElementsAre(MatchesRegex("<[0-9a-f]{32}@velmora\\.example>")));
            ids.push_back(values.empty() ? "" : values[0]);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const auto copies = idsOf(twice.to);
    ASSERT_THAT(copies, SizeIs(2));
    EXPECT_EQ(copies[0], copies[1]);
    // Same body, one with the property and one without: two different ids.
    const auto byProperty = idsOf(keyed.to);
    ASSERT_THAT(byProperty, SizeIs(2));
    EXPECT_NE(byProperty[0], byProperty[1]);
    EXPECT_TRUE(std::find(byProperty.begin(), byProperty.end(), copies[0]) == byProperty.end());
    ExpectOrderlyStop(*service, kLineTimeout);
}

// SMTP_TLS=implicit speaks TLS from the first byte, as Postfix's smtps service expects.
TEST_F(ServiceThroughPostfix, ImplicitTlsDeliversThroughTheSmtpsService) {
    auto settings = Settings(1);
    Set(settings, "SMTP_PORT", std::to_string(postfix_->Settings().smtpsPort));
    Set(settings, "SMTP_TLS", "implicit");
    auto service = Start(settings);
    ASSERT_TRUE(service);
    const Request request{.to = rig::UniqueName("ada") + "@example.com"};
    Publish(request);

    ASSERT_TRUE(AwaitSettled(kDeliveryTimeout)) << testing::PrintToString(service->Messages());
    const auto message = DeliveredOnce(request.to);
    ASSERT_TRUE(message);
    EXPECT_THAT(message->Values("To"), ElementsAre(request.to));
    ExpectServiceDateAndMessageId(*message);
    EXPECT_EQ(DecodedByPython(*message).html, PreviewOf(request));
    ExpectOrderlyStop(*service, kLineTimeout);
}

// One client connection as Postfix's submission smtpd logged it: the queue ids of the
// messages it accepted, and its disconnect line with the count of each command.
struct SubmissionConnection {
    std::set<std::string> queueIds;
    std::string disconnect;
};

// Every submission connection in Postfix's log, in order. An smtpd process serves one
// connection after another, so a connection runs from its process's "connect from" line to
// its next one.
std::vector<SubmissionConnection> SubmissionConnections(const std::string& logPath) {
    static const std::regex line(R"(postfix/submission/smtpd\[(\d+)\]: (connect from |disconnect from |(\w+): client=))");
    std::vector<SubmissionConnection> connections;
    std::map<std::string, std::size_t> open;  // smtpd pid -> its current connection
    std::ifstream log(logPath);
    for (std::string text; std::getline(log, text);) {
        std::smatch match;
        if (!std::regex_search(text, match, line)) continue;
        const std::string pid = match[1];
        if (match[2] == "connect from ") {
            open[pid] = connections.size();
            connections.emplace_back();
            continue;
        }
        const auto current = open.find(pid);
        if (current == open.end()) continue;  // a connection from before the log began
        if (match[2] == "disconnect from ") {
            connections[current->second].disconnect = text;
        } else {
            connections[current->second].queueIds.insert(match[3]);
        }
    }
    return connections;
}

// With SMTP_KEEPALIVE and Postfix's PIPELINING, 500 requests reach Postfix each once,
// over far fewer connections than messages. The connections counted are those that carried
// this test's messages (their queue ids from the Received fields), whatever other tests do
// with the rig meanwhile.
TEST_F(ServiceThroughPostfix, KeptConnectionsDeliverEachRequestOnceOverFewConnections) {
    constexpr std::size_t kRequests = 500;
    auto settings = Settings(5);
    Set(settings, "SMTP_KEEPALIVE", "true");
    Set(settings, "SMTP_HELO_NAME", "mailer.velmora.example");
    auto service = Start(settings);
    ASSERT_TRUE(service);
    const std::string to = rig::UniqueName("kept") + "@example.com";
    // One publishing connection for all: a client per message would set the pace.
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < kRequests; ++i) {
        bodies.push_back(Request{.to = to, .subject = "Kept " + std::to_string(i)}.Json());
    }
    const auto published = peer_->PublishEach(queue_, bodies);
    ASSERT_TRUE(published) << published.error().Message();
    ASSERT_TRUE(AwaitSettled(kDeliveryTimeout)) << testing::PrintToString(service->Messages());
    const auto delivered = postfix_->AwaitDelivered(to, kRequests, kDeliveryTimeout);
    ASSERT_TRUE(delivered) << delivered.error().Message();
    std::set<std::string> subjects;
    std::set<std::string> queueIds;
    static const std::regex receivedId(R"( with \S+ id (\w+))");
    for (const rig::DeliveredMessage& message : *delivered) {
        for (const std::string& subject : message.Values("Subject")) subjects.insert(subject);
        for (const std::string& received : message.Values("Received")) {
            std::smatch match;
            if (std::regex_search(received, match, receivedId)) queueIds.insert(match[1]);
        }
    }
    EXPECT_EQ(delivered->size(), kRequests);
    EXPECT_EQ(subjects.size(), kRequests);
    ASSERT_EQ(queueIds.size(), kRequests) << "a delivered copy without its own Postfix queue id";
    EXPECT_THAT(delivered->front().Values("Received"),
                ElementsAre(MatchesRegex("from mailer\\.velmora\\.example .* with (ESMTPSA|UTF8SMTPSA) .*")));
    ExpectOrderlyStop(*service, kLineTimeout);

    std::vector<SubmissionConnection> ours;
    std::size_t logged = 0;
    for (SubmissionConnection& connection : SubmissionConnections(postfix_->Settings().log)) {
        const auto carried = std::ranges::count_if(connection.queueIds, [&](const std::string& id) { return queueIds.contains(id); });
        if (carried == 0) continue;
        logged += static_cast<std::size_t>(carried);
        ours.push_back(std::move(connection));
    }
    EXPECT_EQ(logged, kRequests) << "Postfix's log misses some of the messages; see " << postfix_->Settings().log;
    EXPECT_GE(ours.size(), 1u);
    EXPECT_LE(ours.size(), 50u) << "connections were not reused";
    EXPECT_TRUE(std::ranges::any_of(ours, [](const SubmissionConnection& connection) {
        return connection.disconnect.find(" mail=100 rcpt=100 data=100 quit=1 ") != std::string::npos;
    })) << "no connection carried SMTP_MAX_MESSAGES messages; see " << postfix_->Settings().log;
}

// EMAIL_TEXT_PART: what a mail program reads is the text part first, then the HTML, each
// exactly as email-preview shows it.
TEST_F(ServiceThroughPostfix, TextPartComesFirstAndReadsAsTheTextPreview) {
    auto settings = Settings(1);
    Set(settings, "EMAIL_TEXT_PART", "true");
    auto service = Start(settings);
    ASSERT_TRUE(service);
    const Request request{.to = rig::UniqueName("ada") + "@example.com", .firstName = "Zo\xc3\xab"};
    Publish(request);

    ASSERT_TRUE(AwaitSettled(kDeliveryTimeout)) << testing::PrintToString(service->Messages());
    const auto message = DeliveredOnce(request.to);
    ASSERT_TRUE(message);
    EXPECT_THAT(message->Values("Content-Type"),
                ElementsAre(MatchesRegex("multipart/alternative; boundary=\"=_[0-9a-f]+\"")));
    EXPECT_THAT(message->Values("Content-Transfer-Encoding"), SizeIs(0));
    const Decoded decoded = DecodedByPython(*message);
    EXPECT_EQ(decoded.partTypes, "text/plain,text/html");
    EXPECT_EQ(decoded.text, TextPreviewOf(request));
    EXPECT_EQ(decoded.html, PreviewOf(request));
    EXPECT_THAT(decoded.text, HasSubstr("<" + request.link + ">"));
    ExpectOrderlyStop(*service, kLineTimeout);
}

// DKIM_*: every message is signed, and the copy that Postfix delivered (trace fields in
// front, LF line ends) verifies with python3-dkim and with OpenDKIM, for each kind of key.
struct DkimCase {
    const char* name;
    std::vector<std::string> genpkey;
    const char* algorithm;
    bool textPart;
    friend void PrintTo(const DkimCase& c, std::ostream* os) { *os << c.name; }
};

class SignedThroughPostfix : public ServiceThroughPostfix, public testing::WithParamInterface<DkimCase> {
protected:
    void SetUp() override {
        ServiceThroughPostfix::SetUp();
        dir_ = (std::filesystem::temp_directory_path() / rig::UniqueName("service-dkim")).string();
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_P(SignedThroughPostfix, DeliveredCopyVerifiesWithBothVerifiers) {
    const DkimCase& c = GetParam();
    const std::string key = dir_ + "/dkim.pem";
    std::vector<std::string> genpkey = {"openssl", "genpkey", "-out", key};
    genpkey.insert(genpkey.end(), c.genpkey.begin(), c.genpkey.end());
    const auto made = rig::RunChecked(genpkey);
    ASSERT_TRUE(made) << made.error().Message();
    const std::vector<std::string> dkimSettings = {"DKIM_DOMAIN=velmora.example", "DKIM_SELECTOR=mail2027",
                                                   "DKIM_KEY_FILE=" + key};
    const auto printed = rig::RunChecked({EMAIL_DKIM_RECORD_BINARY}, {.environment = dkimSettings});
    ASSERT_TRUE(printed) << printed.error().Message();
    const auto record = dkimjudge::ParseKeyRecord(*printed);
    ASSERT_TRUE(record) << record.error().Message() << "\n" << *printed;

    auto settings = Settings(1);
    for (const std::string& entry : dkimSettings) settings.environment.push_back(entry);
    if (c.textPart) Set(settings, "EMAIL_TEXT_PART", "true");
    auto service = Start(settings);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->CountMessages(std::string("Signing with DKIM as mail2027._domainkey.velmora.example (") +
                                     c.algorithm + ")"),
              1u)
        << testing::PrintToString(service->Messages());
    const Request request{.to = "J\xc3\xbcrgen M\xc3\xbcller <" + rig::UniqueName("juergen") + "@example.com>",
                          .subject = "Best\xc3\xa4tige deine E-Mail-Adresse"};
    const std::string address = request.to.substr(request.to.find('<') + 1, request.to.size() - request.to.find('<') - 2);
    Publish(request);

    ASSERT_TRUE(AwaitSettled(kDeliveryTimeout)) << testing::PrintToString(service->Messages());
    const auto message = DeliveredOnce(address);
    ASSERT_TRUE(message);
    EXPECT_THAT(message->Values("DKIM-Signature"),
                ElementsAre(testing::StartsWith(std::string("v=1; a=") + c.algorithm +
                                                "; c=relaxed/relaxed; d=velmora.example;")));
    EXPECT_THAT(message->Values("Message-ID"), ElementsAre(MatchesRegex("<[0-9a-f]{32}@velmora\\.example>")));
    const std::string stored = ReadFile(message->file);
    const auto python = dkimjudge::PythonDkimVerifies(stored, *record);
    EXPECT_TRUE(python) << python.error().Message() << "\n" << stored;
    const auto opendkim = dkimjudge::OpendkimVerifies(stored, *record, dir_);
    EXPECT_TRUE(opendkim) << opendkim.error().Message() << "\n" << stored;
    // Signed or not, the reader gets the same e-mail.
    const Decoded decoded = DecodedByPython(*message);
    EXPECT_EQ(decoded.html, PreviewOf(request));
    EXPECT_EQ(decoded.partTypes, c.textPart ? "text/plain,text/html" : "text/html");
    ExpectOrderlyStop(*service, kLineTimeout);

    // No line shows a byte of the key.
    std::string pem = ReadFile(key);
    std::vector<std::string> keyLines;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("-----") && line.size() >= 16) keyLines.push_back(line.substr(0, 16));
    }
    ASSERT_THAT(keyLines, testing::Not(testing::IsEmpty()));
    for (const std::string& line : service->Messages()) {
        for (const std::string& piece : keyLines) EXPECT_THAT(line, testing::Not(HasSubstr(piece)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SignedThroughPostfix,
    testing::Values(DkimCase{"Rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "rsa-sha256", false},
                    DkimCase{"Ed25519", {"-algorithm", "ed25519"}, "ed25519-sha256", false},
                    DkimCase{"Rsa2048WithTextPart", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"},
                             "rsa-sha256", true},
                    DkimCase{"Ed25519WithTextPart", {"-algorithm", "ed25519"}, "ed25519-sha256", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
