/*
 * Drains the set's pending events in order, so a second call with no change between logs nothing
 * and leaves the gauges alone.
 */
#include "email/relay_report.hpp"

#include "base/log.hpp"

namespace email {

void ReportRelayEvents(RelaySet& set, const std::vector<observe::RelayMetrics*>& metrics) {
    for (const RelaySet::Event& event : set.TakeEvents()) {
        if (event.Relay < metrics.size() && metrics[event.Relay] != nullptr) {
            metrics[event.Relay]->Up.Set(event.What == RelaySet::Event::Kind::Back ? 1 : 0);
        }
        base::log::Print(set.EventLine(event));
    }
}

}  // namespace email
