#include <sys/epoll.h>
#include <unistd.h>

#include "listener_wait.h"

namespace server {

// Threads waiting in one epoll set are woken last come, first served, and one at a time for a
// listener armed for one readiness at a time. Without the set (out of descriptors at start),
// each thread waits on the listener by itself, all woken together.
struct ListenerWait::State {
    networking::NativeSocket Listener;
    int Set = -1;

    bool Arm(int how) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        return epoll_ctl(Set, how, Listener, &event) == 0;
    }
};

ListenerWait::ListenerWait(networking::NativeSocket listener)
    : state_(std::make_unique<State>(State{listener})) {
    state_->Set = epoll_create1(EPOLL_CLOEXEC);
    if (state_->Set >= 0 && !state_->Arm(EPOLL_CTL_ADD)) {
        close(state_->Set);
        state_->Set = -1;
    }
}

ListenerWait::~ListenerWait() {
    if (state_->Set >= 0) close(state_->Set);
}

bool ListenerWait::Wait(std::chrono::milliseconds within) {
    if (state_->Set < 0) {
        networking::Limit limit{within == Forever ? networking::Clock::time_point::max()
                                                  : networking::Clock::now() + within,
                                "later",
                                {}};
        return networking::Wait(state_->Listener, networking::Readiness::Read, limit).empty();
    }
    epoll_event event;
    return epoll_wait(state_->Set, &event, 1, static_cast<int>(within.count())) == 1;
}

void ListenerWait::Done() {
    if (state_->Set >= 0) state_->Arm(EPOLL_CTL_MOD);
}

}  // namespace server
