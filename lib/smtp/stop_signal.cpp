#include "smtp/stop_signal.hpp"

#include <utility>

namespace smtp {

void StopSignal::Trigger() {
    if (triggered_) return;
    triggered_ = true;
    // A wake-up may end its own registration (closing a connection finishes its wait later,
    // never within this call), yet take the list first so that nothing changes under the loop.
    std::map<std::uint64_t, std::function<void()>> wakes = std::move(wakes_);
    wakes_.clear();
    for (auto& [id, wake] : wakes) wake();
}

StopSignal::Registration::Registration(StopSignal* signal, std::function<void()> wake) : signal_(signal) {
    if (signal_ == nullptr) return;
    if (signal_->triggered_) {
        signal_ = nullptr;
        wake();
        return;
    }
    id_ = signal_->next_++;
    signal_->wakes_.emplace(id_, std::move(wake));
}

StopSignal::Registration::~Registration() {
    if (signal_ != nullptr) signal_->wakes_.erase(id_);
}

base::Error AbandonedAtStop() { return base::Error("smtp: abandoned at stop", base::ErrorClass::Abandoned); }

}  // namespace smtp
