#include "parking.h"

namespace server {

bool Parking::Reserve(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    if (!parked_.wait_for(lock, within, [this] { return waiting_ > reserved_; })) return false;
    ++reserved_;
    return true;
}

void Parking::Release() {
    std::lock_guard lock(mutex_);
    --reserved_;
}

void Parking::Hand(boost::asio::ip::tcp::socket connection) {
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(connection));
    handed_.notify_one();
}

std::optional<boost::asio::ip::tcp::socket> Parking::Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    parked_.notify_all();
    while (!handed_.wait_for(lock, WaitFor, [this] { return !connections_.empty(); })) {
        // Threads are alike: any may go while more wait than are promised.
        if (waiting_ > reserved_) {
            --waiting_;
            return std::nullopt;
        }
    }
    --waiting_;
    --reserved_;
    auto connection = std::move(connections_.back());
    connections_.pop_back();
    return connection;
}

}  // namespace server
