#include <mutex>

#include "listener_wait.h"

namespace server {

// One thread waits on the listener at a time, the others for their turn.
struct ListenerWait::State {
    explicit State(networking::NativeSocket listener) : Listener(listener) {}
    networking::NativeSocket Listener;
    std::timed_mutex Turn;
};

ListenerWait::ListenerWait(networking::NativeSocket listener)
    : state_(std::make_unique<State>(listener)) {}

ListenerWait::~ListenerWait() = default;

bool ListenerWait::Wait(std::chrono::milliseconds within) {
    networking::Limit limit{within == Forever ? networking::Clock::time_point::max()
                                              : networking::Clock::now() + within,
                            "later",
                            {}};
    if (within == Forever) {
        state_->Turn.lock();
    } else if (!state_->Turn.try_lock_until(limit.Until)) {
        return false;
    }
    if (networking::Wait(state_->Listener, networking::Readiness::Read, limit).empty()) {
        return true;
    }
    state_->Turn.unlock();
    return false;
}

void ListenerWait::Done() { state_->Turn.unlock(); }

}  // namespace server
