#include "idle.h"

namespace server {

IdleConnections::Mark::Mark(IdleConnections& idle, boost::asio::ip::tcp::socket& socket,
                            networking::Waker& waker)
    : idle_(idle) {
    // A wake meant for the thread's connection before is not this one's.
    waker.Reset();
    std::lock_guard lock(idle_.mutex_);
    order_ = idle_.next_++;
    if (waker) idle_.idle_.emplace(order_, Entry{&socket, &waker});
}

IdleConnections::Mark::~Mark() {
    std::lock_guard lock(idle_.mutex_);
    idle_.idle_.erase(order_);
}

bool IdleConnections::CloseIdlest() {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        boost::system::error_code ec;
        // Its request has begun to arrive: not idle, only not read yet.
        if (it->second.Socket->available(ec) > 0 || ec) continue;
        it->second.Waker->Wake();
        idle_.erase(it);
        return true;
    }
    return false;
}

}  // namespace server
