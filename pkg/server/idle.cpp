#include "idle.h"

namespace server {
namespace {

// A connection accepted a moment ago has seldom sent its request yet: a burst's connections
// would be closed for each other.
constexpr auto IdleEnough = std::chrono::seconds(1);

}  // namespace

IdleConnections::Mark::Mark(IdleConnections& idle, boost::asio::ip::tcp::socket& socket,
                            networking::Waker& waker)
    : idle_(idle) {
    // A wake meant for the thread's connection before is not this one's.
    waker.Reset();
    std::lock_guard lock(idle_.mutex_);
    order_ = idle_.next_++;
    if (waker)
        idle_.idle_.emplace(order_,
                            Entry{&socket, &begun_, &waker, std::chrono::steady_clock::now()});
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
    auto enough = std::chrono::steady_clock::now() - IdleEnough;
    auto chosen = idle_.end();
    // In the order they became idle: past the first that is too new, all are.
    for (auto it = idle_.begin(); it != idle_.end() && it->second.Since <= enough; ++it) {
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
