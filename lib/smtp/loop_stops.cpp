#include "smtp/loop_stops.hpp"

#include <cstddef>

#include <asio/dispatch.hpp>

namespace smtp {

StopSignal* LoopStops::Here(const asio::any_io_executor& executor) {
    std::shared_ptr<StopSignal>* signal = signals_.Find(executor);
    return signal == nullptr ? nullptr : signal->get();
}

void LoopStops::Trigger() {
    for (std::size_t i = 0; i < signals_.Size(); ++i) {
        const std::shared_ptr<StopSignal>& signal = signals_.At(i);
        const asio::any_io_executor& loop = signals_.ExecutorAt(i);
        if (!loop) {
            signal->Trigger();
            continue;
        }
        // Inline on the caller's own loop, so that with one loop the stop is as prompt as
        // it always was; a post to each of the others.
        asio::dispatch(loop, [signal] { signal->Trigger(); });
    }
}

}  // namespace smtp
