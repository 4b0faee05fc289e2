#include "parking.h"

#include <new>
#include <thread>

namespace connections {
namespace {

namespace asio = boost::asio;

std::vector<networking::NativeSocket> handles(std::vector<asio::ip::tcp::acceptor>& listeners) {
    std::vector<networking::NativeSocket> handles;
    for (auto& listener : listeners) handles.push_back(listener.native_handle());
    return handles;
}

// The turn on a ready listener, given back however it ends.
struct Turn {
    ListenerWait& Shared;
    std::size_t Listener;
    ~Turn() { Shared.done(Listener); }
};

// The next connection waiting on the listener, accepted without blocking; ec says why none.
std::optional<asio::ip::tcp::socket> take(asio::ip::tcp::acceptor& listener,
                                          boost::system::error_code& ec) {
    std::optional<asio::ip::tcp::socket> connection;
    try {
        listener.accept(connection.emplace(listener.get_executor()), ec);
    } catch (const std::bad_alloc&) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
    }
    return connection;
}

}  // namespace

Parking::Parking(std::vector<asio::ip::tcp::acceptor> listeners)
    : listeners_(std::move(listeners)), shared_(handles(listeners_)) {
    // Woken threads may find the connection gone, and a returning thread tries each listener
    // before it waits: they go on rather than block, as the library would on a connection
    // aborted in the queue unless told of those.
    for (auto& listener : listeners_) {
        boost::system::error_code ec;
        listener.non_blocking(true, ec);
        nonBlocking_ = nonBlocking_ && !ec;
        listener.set_option(asio::socket_base::enable_connection_aborted(true), ec);
    }
}

void Parking::expect() {
    std::lock_guard lock(mutex_);
    ++waiting_;
}

void Parking::withdraw() {
    std::lock_guard lock(mutex_);
    leave();
}

std::optional<asio::ip::tcp::socket> Parking::wait(bool expected) {
    std::uint64_t arrival = 0;
    {
        std::lock_guard lock(mutex_);
        if (!expected) ++waiting_;
        arrival = ++arrivals_;
        arrived_.notify_all();
    }
    // Back from its connection, a thread first takes one that came while it closed that one:
    // the thread woken for it would start later, on another core. Each return begins at the
    // next listener, so that a queue on one never keeps the other's waiting.
    for (std::size_t i = 0; !expected && i < listeners_.size(); ++i) {
        boost::system::error_code ec;
        auto connection = take(listeners_[(arrival + i) % listeners_.size()], ec);
        if (!ec) {
            std::lock_guard lock(mutex_);
            leave();
            return connection;
        }
    }
    for (auto within = WaitFor;;) {
        auto ready = shared_.wait(within);
        if (!ready) {
            // Threads are alike: any may go while another waits. The last waits without waking.
            std::lock_guard lock(mutex_);
            if (waiting_ > 1 || failed_) {
                leave();
                return std::nullopt;
            }
            within = ListenerWait::Forever;
            continue;
        }
        Turn turn{shared_, *ready};
        auto& listener = listeners_[*ready];
        boost::system::error_code ec;
        auto connection = take(listener, ec);
        if (!ec) {
            std::lock_guard lock(mutex_);
            leave();
            return connection;
        }
        // Only a listener's own failure ends serving.
        if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
            ec == asio::error::not_socket) {
            std::lock_guard lock(mutex_);
            failed_ = true;
            changed_.notify_all();
            leave();
            return std::nullopt;
        }
        // Out of descriptors, memory or buffers for a moment, or a network's passing trouble:
        // wait for connections to end, or for it to pass, holding the turn. Gone before it was
        // taken, or given up while it waited in the queue: the next.
        if (ec != asio::error::would_block && ec != asio::error::try_again &&
            ec != asio::error::connection_aborted && ec != asio::error::connection_reset) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void Parking::leave() {
    if (--waiting_ == 0) changed_.notify_all();
}

std::optional<std::uint64_t> Parking::awaitNone() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ == 0 || failed_; });
    if (failed_) return std::nullopt;
    return arrivals_;
}

std::uint64_t Parking::arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

void Parking::awaitArrival(std::uint64_t after, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, within, [&] { return arrivals_ != after; });
}

}  // namespace connections
