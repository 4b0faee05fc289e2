#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "listener_wait.h"

namespace connections {

// Threads waiting in one epoll set are woken last come, first served, and one at a time for a
// listener armed for one readiness at a time.
struct ListenerWait::State {
    std::vector<pollfd> Listeners;  // as the watcher's poll takes them
    int Set = -1;

    bool arm(int how, std::size_t listener) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u64 = listener;
        return epoll_ctl(Set, how, Listeners[listener].fd, &event) == 0;
    }
};

ListenerWait::ListenerWait(const std::vector<networking::NativeSocket>& listeners)
    : state_(std::make_unique<State>()) {
    for (auto listener : listeners) state_->Listeners.push_back({listener, POLLIN, 0});
    state_->Set = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; state_->Set >= 0 && i < listeners.size(); ++i) {
        if (!state_->arm(EPOLL_CTL_ADD, i)) {
            close(state_->Set);
            state_->Set = -1;
        }
    }
}

ListenerWait::~ListenerWait() {
    if (state_->Set >= 0) close(state_->Set);
}

ListenerWait::operator bool() const { return state_->Set >= 0; }

std::optional<std::size_t> ListenerWait::wait(std::chrono::milliseconds within) {
    epoll_event event;
    if (epoll_wait(state_->Set, &event, 1, static_cast<int>(within.count())) != 1) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(event.data.u64);
}

void ListenerWait::done(std::size_t listener) {
    // Unarmed, the listener would never wake a thread again: out of memory, try until it is.
    while (!state_->arm(EPOLL_CTL_MOD, listener) && errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void ListenerWait::watch() {
    auto& listeners = state_->Listeners;
    while (poll(listeners.data(), listeners.size(), -1) < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace connections
