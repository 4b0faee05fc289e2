#include "idle.h"

namespace server {

IdleConnections::Mark::Mark(IdleConnections& idle, boost::asio::ip::tcp::socket& socket,
                            networking::Waker& waker)
    : idle_(idle) {
    // A wake meant for the thread's connection before is not this one's.
    waker.Reset();
    std::lock_guard lock(idle_.mutex_);
    order_ = idle_.next_++;
    if (waker) idle_.idle_.emplace(order_, Entry{&socket, &begun_, &waker});
}

IdleConnections::Mark::~Mark() {
    std::lock_guard lock(idle_.mutex_);
    idle_.idle_.erase(order_);
}

bool IdleConnections::CloseIdlest() {
    std::lock_guard lock(mutex_);
    // Bytes that wait in the socket are a request its thread is about to read: never chosen.
    // Of the rest, one whose head has begun (and stalled) goes only when none is idle at all.
    auto waiting = [](const Entry& entry) {
        boost::system::error_code ec;
        return entry.Socket->available(ec) > 0 || ec;
    };
    auto chosen = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (waiting(it->second)) continue;
        if (!*it->second.Begun) {
            chosen = it;
            break;
        }
        if (chosen == idle_.end()) chosen = it;
    }
    if (chosen == idle_.end()) return false;
    chosen->second.Waker->Wake();
    idle_.erase(chosen);
    return true;
}

}  // namespace server
