#include "socket.h"

#include <algorithm>

#include "wait_once.h"

namespace networking {

std::string Limit::check() const {
    if (Clock::now() >= Until) return TimedOut;
    return Stop ? Stop() : std::string();
}

std::string wait(NativeSocket socket, Readiness ready, const Limit& limit) {
    constexpr auto StopEvery = std::chrono::milliseconds(100);
    for (;;) {
        auto now = Clock::now();
        if (now >= limit.Until) return limit.TimedOut;
        auto until = limit.Stop ? std::min(limit.Until, now + StopEvery) : limit.Until;
        // Rounded up, so that a wait never ends just short of its time and spins.
        auto within = until == Clock::time_point::max()
                          ? std::chrono::milliseconds(-1)
                          : std::chrono::ceil<std::chrono::milliseconds>(until - now);
        switch (waitOnce(socket, ready, within, limit.WokenBy)) {
            case Waited::Ready:
                return {};
            case Waited::Woken:
                return limit.WokenText;
            case Waited::Later:
                break;
        }
        if (limit.Stop) {
            if (auto stopped = limit.Stop(); !stopped.empty()) return stopped;
        }
    }
}

}  // namespace networking
