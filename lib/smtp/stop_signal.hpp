#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "base/error.hpp"

namespace smtp {

// Tells the submissions under way that the service is stopping. A submission that has not
// yet written the final dot of its data is abandoned at once (nothing of it has been
// accepted, so it is safe to send again later); one waiting for the reply to its final
// dot goes on until that reply or its time limit, since the server may be taking it.
//
// The drivers register a wake-up for as long as they wait on the server; Trigger runs
// each once. Every call must come from the one thread the submissions run on.
class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Once: marks the stop and runs every registered wake-up.
    void Trigger();
    bool Triggered() const { return triggered_; }

    // Runs `wake` at the Trigger while it lives; at once when the stop was triggered
    // already. With no signal it does nothing.
    class Registration {
    public:
        Registration(StopSignal* signal, std::function<void()> wake);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        StopSignal* signal_;
        std::uint64_t id_ = 0;
    };

private:
    bool triggered_ = false;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::function<void()>> wakes_;
};

// The error of a submission abandoned at a stop: "smtp: abandoned at stop", of the class
// Abandoned.
base::Error AbandonedAtStop();

}  // namespace smtp
