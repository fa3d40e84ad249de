// The opening's copies of the password (its settings, the SASL response, the start-ok
// method and frame) are wiped before their memory goes back to the allocator. Its own
// executable: the watch replaces the program's operator new and delete.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "amqp/opening.hpp"
#include "base/wipe.hpp"
#include "freed_memory/freed_memory.hpp"
#include "wire_helpers.hpp"

namespace amqp {
namespace {

// Long enough that no copy fits in a string's inline buffer, where the watch cannot see it.
constexpr std::string_view kPassword = "correct horse battery staple";

struct WipeCase {
    const char* name;
    AuthMechanism mechanism;
    bool startSent;  // false: the opening ends before the broker's start arrives
    friend void PrintTo(const WipeCase& c, std::ostream* os) { *os << c.name; }
};

class AmqpCredentialWipeTest : public testing::TestWithParam<WipeCase> {};

TEST_P(AmqpCredentialWipeTest, NoUnwipedCopyIsFreed) {
    const Frame start = test::MethodFrame(
        0, method::ConnectionStart{.ServerProperties = {}, .Mechanisms = "AMQPLAIN PLAIN", .Locales = "en_US"});

    freedmemory::Watch watch({kPassword});
    {
        Opening opening(OpeningSettings{.Username = "ada.lovelace@velmora.example",
                                        .Password = std::string(kPassword),
                                        .Vhost = "/",
                                        .Mechanisms = {GetParam().mechanism},
                                        .ChannelMax = 0,
                                        .Heartbeat = std::chrono::seconds(10),
                                        .Locale = "en_US"});
        if (GetParam().startSent) {
            std::string out;  // the driver's write buffer, which the driver wipes once written
            const auto step = opening.OnFrame(start, out);
            EXPECT_TRUE(step.has_value());
            EXPECT_NE(out.find(kPassword), std::string::npos) << "no start-ok with the password was written";
            base::Wipe(out);
        }
    }
    EXPECT_EQ(watch.Unwiped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Openings, AmqpCredentialWipeTest,
                         testing::Values(WipeCase{"Plain", AuthMechanism::Plain, true},
                                         WipeCase{"AmqPlain", AuthMechanism::AMQPlain, true},
                                         WipeCase{"EndedBeforeStart", AuthMechanism::Plain, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace amqp
