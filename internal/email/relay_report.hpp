#pragma once

#include <vector>

#include "email/relays.hpp"
#include "observe/observe.hpp"

namespace email {

// Hands on the events the relay set holds: each relay's up gauge follows them, and each
// event gets its line in the process log (RelaySet::EventLine). `metrics` is indexed as
// the set's relays; an entry may be null, and the vector shorter than the set. Call it
// after every Pick, MarkFailed and MarkSent, so that each line goes out once and at once.
void ReportRelayEvents(RelaySet& set, const std::vector<observe::RelayMetrics*>& metrics);

}  // namespace email
