#include "idle.h"

namespace server {

IdleConnections::Mark::Mark(IdleConnections& idle, boost::asio::ip::tcp::socket& socket)
    : idle_(idle) {
    std::lock_guard lock(idle_.mutex_);
    order_ = idle_.next_++;
    idle_.idle_.emplace(order_, &socket);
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
        if (it->second->available(ec) > 0 || ec) continue;
        // Its owner's wait sees the end of the stream, on every system, and closes the socket.
        it->second->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        idle_.erase(it);
        return true;
    }
    return false;
}

}  // namespace server
