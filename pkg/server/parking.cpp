#include "parking.h"

namespace server {

bool Parking::Hand(boost::asio::ip::tcp::socket& connection) {
    std::lock_guard lock(mutex_);
    // Each connection handed over has a waiting thread of its own.
    if (waiting_ <= connections_.size()) return false;
    connections_.push_back(std::move(connection));
    handed_.notify_one();
    return true;
}

std::optional<boost::asio::ip::tcp::socket> Parking::Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    bool got = handed_.wait_for(lock, WaitFor, [this] { return !connections_.empty(); });
    --waiting_;
    if (!got) return std::nullopt;
    auto connection = std::move(connections_.back());
    connections_.pop_back();
    return connection;
}

}  // namespace server
