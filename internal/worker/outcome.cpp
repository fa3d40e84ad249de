#include "worker/outcome.hpp"

#include <array>
#include <utility>

#include "observe/observe.hpp"
#include "smtp/failure.hpp"

namespace worker {
namespace {

struct Named {
    Stage stage;
    std::string_view text;
};

constexpr std::array<Named, 13> kStages = {{
    {Stage::Decode, observe::stage::kDecode},
    {Stage::Template, observe::stage::kTemplate},
    {Stage::Address, observe::stage::kAddress},
    {Stage::Connect, smtp::stage::kConnect},
    {Stage::Tls, smtp::stage::kTls},
    {Stage::Greeting, smtp::stage::kGreeting},
    {Stage::Hello, smtp::stage::kHello},
    {Stage::StartTls, smtp::stage::kStartTls},
    {Stage::Auth, smtp::stage::kAuth},
    {Stage::Mail, smtp::stage::kMail},
    {Stage::Rcpt, smtp::stage::kRcpt},
    {Stage::Data, smtp::stage::kData},
    {Stage::Quit, smtp::stage::kQuit},
}};

}  // namespace

std::string_view StageText(Stage stage) {
    for (const Named& named : kStages) {
        if (named.stage == stage) return named.text;
    }
    return {};
}

Stage StageOf(const base::Error& error) {
    for (const Named& named : kStages) {
        if (named.text == error.Stage()) return named.stage;
    }
    return Stage::None;
}

Outcome Outcome::Of(const base::Status& handled, std::string to) {
    Outcome outcome;
    outcome.To = std::move(to);
    if (handled) return outcome;
    const base::Error& error = handled.error();
    outcome.Kind = OutcomeKind::RequestFailed;
    if (error.Class() == base::ErrorClass::Abandoned) {
        outcome.Kind = OutcomeKind::Abandoned;
    } else if (smtp::ServerAtFault(error)) {
        outcome.Kind = OutcomeKind::ServerFailed;
    }
    outcome.Stage = StageOf(error);
    outcome.Error = error;
    return outcome;
}

Outcome Outcome::Invalid(base::Error error, bool oversized) {
    Outcome outcome;
    outcome.Kind = oversized ? OutcomeKind::OversizedBody : OutcomeKind::InvalidBody;
    outcome.Stage = Stage::Decode;
    outcome.Error = std::move(error);
    return outcome;
}

}  // namespace worker
