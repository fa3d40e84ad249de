// The client's copies of the password and of the PLAIN token are wiped before their
// memory goes back to the allocator, however the AUTH exchange ends. Its own executable:
// the watch replaces the program's operator new and delete.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <string_view>

#include "base/wipe.hpp"
#include "freed_memory/freed_memory.hpp"
#include "smtp/plain_auth.hpp"
#include "smtp/reply.hpp"
#include "smtp/session.hpp"

namespace {

// Long enough that no copy fits in a string's inline buffer, where the watch cannot see it.
constexpr std::string_view kUser = "ada.lovelace@velmora.example";
constexpr std::string_view kPassword = "correct horse battery staple";

TEST(FreedMemoryWatch, TellsAWipedCopyFromAnUnwipedOne) {
    freedmemory::Watch watch({kPassword});
    { std::string copy(kPassword); }
    EXPECT_EQ(watch.Unwiped(), 1u);
    {
        std::string copy(kPassword);
        base::Wipe(copy);
    }
    EXPECT_EQ(watch.Unwiped(), 1u);
}

base::Result<smtp::Reply> reply(std::string_view wire) { return smtp::ScanReply(wire).Reply; }

enum class AuthEnd { Accepted, Refused, WriteFailed, Abandoned };

struct WipeCase {
    const char* name;
    AuthEnd end;
    friend void PrintTo(const WipeCase& c, std::ostream* os) { *os << c.name; }
};

// Brings the session to its AUTH line, then ends the exchange the case's way.
void play(smtp::Session& session, AuthEnd end, std::string_view token) {
    session.Begin();
    session.OnConnected({});
    session.OnReply(reply("220 mx ready\r\n"));
    smtp::Action action = session.OnReply(reply("250-mx\r\n250 AUTH PLAIN\r\n"));
    ASSERT_EQ(action.Kind, smtp::ActionKind::Command);
    ASSERT_TRUE(action.Bytes.starts_with("AUTH PLAIN ") && action.Bytes.find(token) != std::string_view::npos)
        << "the session is not at its AUTH line";
    switch (end) {
        case AuthEnd::Accepted:
            for (std::string_view next : {"235 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n",
                                          "221 bye\r\n"}) {
                action = session.OnReply(reply(next));
            }
            break;
        case AuthEnd::Refused:
            for (std::string_view next : {"535 5.7.8 refused\r\n", "501 cancelled\r\n", "221 bye\r\n"}) {
                action = session.OnReply(reply(next));
            }
            break;
        case AuthEnd::WriteFailed: action = session.OnReply(base::Fail("broken pipe")); break;
        case AuthEnd::Abandoned: return;  // the driver gives up with the line unsent
    }
    EXPECT_EQ(action.Kind, smtp::ActionKind::Finish);
    EXPECT_EQ(action.Result.has_value(), end == AuthEnd::Accepted);
}

class SmtpCredentialWipeTest : public testing::TestWithParam<WipeCase> {};

TEST_P(SmtpCredentialWipeTest, NoUnwipedCopyIsFreed) {
    const smtp::PlainAuth auth{"", kUser, kPassword, "localhost"};
    const std::string token = smtp::PlainInitialResponse(auth);
    const std::array<std::string_view, 1> recipients = {"to@y.test"};
    const std::array<std::string_view, 1> message = {"Subject: s\r\n\r\nbody\r\n"};
    const smtp::Submission submission{{"localhost", 25, "localhost:25"}, auth, "from@x.test", recipients, message};

    freedmemory::Watch watch({kPassword, token});
    {
        smtp::Session session(submission);
        play(session, GetParam().end, token);
    }
    EXPECT_EQ(watch.Unwiped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AuthEnds, SmtpCredentialWipeTest,
                         testing::Values(WipeCase{"Accepted", AuthEnd::Accepted}, WipeCase{"Refused", AuthEnd::Refused},
                                         WipeCase{"WriteFailed", AuthEnd::WriteFailed},
                                         WipeCase{"AbandonedUnsent", AuthEnd::Abandoned}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
