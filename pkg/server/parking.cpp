#include "parking.h"

#include <new>
#include <thread>

namespace server {

namespace asio = boost::asio;

Parking::Parking(asio::ip::tcp::acceptor listener)
    : listener_(std::move(listener)), shared_(listener_.native_handle()) {
    // Woken threads may find the connection gone: they wait again rather than block.
    boost::system::error_code ignored;
    listener_.non_blocking(true, ignored);
}

void Parking::Expect() {
    std::lock_guard lock(mutex_);
    ++waiting_;
}

void Parking::Withdraw() {
    std::lock_guard lock(mutex_);
    leave();
}

std::optional<asio::ip::tcp::socket> Parking::Wait(bool expected) {
    {
        std::lock_guard lock(mutex_);
        if (!expected) ++waiting_;
        ++arrivals_;
        arrived_.notify_all();
    }
    for (auto within = WaitFor;;) {
        if (!shared_.Wait(within)) {
            // Threads are alike: any may go while another waits. The last waits without waking.
            std::lock_guard lock(mutex_);
            if (waiting_ > 1 || failed_) {
                leave();
                return std::nullopt;
            }
            within = ListenerWait::Forever;
            continue;
        }
        boost::system::error_code ec;
        std::optional<asio::ip::tcp::socket> connection;
        try {
            listener_.accept(connection.emplace(listener_.get_executor()), ec);
        } catch (const std::bad_alloc&) {
            // Never thrown on past the turn, which the other threads wait for.
            ec = make_error_code(boost::system::errc::not_enough_memory);
        }
        if (!ec) {
            {
                std::lock_guard lock(mutex_);
                leave();
            }
            shared_.Done();
            return connection;
        }
        // Only the listener's own failure ends serving.
        if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
            ec == asio::error::not_socket) {
            {
                std::lock_guard lock(mutex_);
                failed_ = true;
                leave();
                changed_.notify_all();
            }
            shared_.Done();
            return std::nullopt;
        }
        // Out of descriptors or buffers for a moment, or a network's passing trouble: wait for
        // connections to end, or for it to pass. Taken by another thread, or given up while it
        // waited in the queue (Windows tells of it): wait for the next.
        if (ec != asio::error::would_block && ec != asio::error::try_again &&
            ec != asio::error::connection_aborted && ec != asio::error::connection_reset) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        shared_.Done();
    }
}

void Parking::leave() {
    if (--waiting_ == 0) changed_.notify_all();
}

bool Parking::AwaitNone() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ == 0 || failed_; });
    return !failed_;
}

std::uint64_t Parking::Arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

void Parking::AwaitArrival(std::uint64_t after, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, within, [&] { return arrivals_ != after; });
}

bool Parking::Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
}

}  // namespace server
