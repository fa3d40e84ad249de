#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/uri.hpp"

namespace amqp {

// The first of our mechanisms, in our order of preference, that occurs in the broker's
// space-separated list; nullopt when none does.
std::optional<AuthMechanism> ChooseMechanism(const std::vector<AuthMechanism>& offered, std::string_view brokerList);

// The name sent in start-ok: "PLAIN", "AMQPLAIN" or "EXTERNAL".
std::string_view MechanismName(AuthMechanism mechanism);

// The response sent in start-ok for the mechanism. It holds the password: the caller
// wipes it (base::Wipe) once it is written.
std::string SaslResponse(AuthMechanism mechanism, std::string_view username, std::string_view password);

}  // namespace amqp
