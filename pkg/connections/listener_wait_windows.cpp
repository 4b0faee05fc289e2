#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "listener_wait.h"

namespace connections {

// One thread waits on the listeners at a time, the others for their turn.
struct ListenerWait::State {
    std::vector<networking::NativeSocket> Listeners;
    std::timed_mutex Turn;

    // The first listener ready within, or failed; none when the time ran out.
    std::optional<std::size_t> ready(std::chrono::milliseconds within) {
        fd_set readable, failed;
        FD_ZERO(&readable);
        FD_ZERO(&failed);
        for (auto listener : Listeners) {
            FD_SET(listener, &readable);
            FD_SET(listener, &failed);
        }
        timeval limit{static_cast<long>(within.count() / 1000),
                      static_cast<long>(within.count() % 1000) * 1000};
        int count = ::select(0, &readable, nullptr, &failed, within == Forever ? nullptr : &limit);
        if (count == 0) return std::nullopt;
        if (count < 0) {
            // The accept that follows says why; meanwhile no thread spins on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return 0;
        }
        for (std::size_t i = 0; i < Listeners.size(); ++i) {
            if (FD_ISSET(Listeners[i], &readable) || FD_ISSET(Listeners[i], &failed)) return i;
        }
        return std::nullopt;
    }
};

ListenerWait::ListenerWait(const std::vector<networking::NativeSocket>& listeners)
    : state_(std::make_unique<State>()) {
    state_->Listeners = listeners;
}

ListenerWait::~ListenerWait() = default;

ListenerWait::operator bool() const { return true; }

std::optional<std::size_t> ListenerWait::wait(std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    if (within == Forever) {
        state_->Turn.lock();
    } else if (!state_->Turn.try_lock_until(until)) {
        return std::nullopt;
    }
    auto left = within == Forever ? Forever
                                  : std::max(std::chrono::milliseconds(0),
                                             std::chrono::ceil<std::chrono::milliseconds>(
                                                 until - std::chrono::steady_clock::now()));
    auto ready = state_->ready(left);
    if (!ready) state_->Turn.unlock();
    return ready;
}

void ListenerWait::done(std::size_t) { state_->Turn.unlock(); }

void ListenerWait::watch() {
    while (!state_->ready(Forever)) {
    }
}

}  // namespace connections
