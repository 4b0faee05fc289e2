#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "listener_wait.h"

namespace connections {

// The listeners and the connection threads that wait on them for their next connection. A
// connection is accepted only by a thread free to serve it, the one woken for it or one back
// from its last connection first: one that cannot have a thread yet waits in the listen queue
// instead of being accepted and reset. A thread serves one connection at a time, and ends once
// none came for a while and another waits.
class Parking {
  public:
    // Short enough that the threads of a burst are given back within a second or two.
    static constexpr auto WaitFor = std::chrono::milliseconds(500);

    explicit Parking(std::vector<boost::asio::ip::tcp::acceptor> listeners);

    // Whether the system gave what waiting on the listeners needs.
    explicit operator bool() const { return shared_ && nonBlocking_; }
    // Counts a thread about to be started as waiting already, so that no other is started for
    // the connection it will take; withdraw when it could not be started.
    void expect();
    void withdraw();
    // The next connection, accepted; none once none came within WaitFor while another thread
    // waits, or once a listener failed. expected: the thread's first, once expect() counted it.
    std::optional<boost::asio::ip::tcp::socket> wait(bool expected);

    // Until no thread waits: the arrivals so far then, none once a listener failed.
    std::optional<std::uint64_t> awaitNone();
    // Until a connection waits on a listener, taking none.
    void watch() { shared_.watch(); }
    // How many times threads have come to wait so far, and a wait of at most within for the
    // next time after that.
    std::uint64_t arrivals();
    void awaitArrival(std::uint64_t after, std::chrono::milliseconds within);

  private:
    // Under the lock: one thread fewer waits.
    void leave();

    std::vector<boost::asio::ip::tcp::acceptor> listeners_;
    ListenerWait shared_;
    std::mutex mutex_;
    std::condition_variable changed_;  // none waits, or a listener failed
    std::condition_variable arrived_;
    std::size_t waiting_ = 0;
    std::uint64_t arrivals_ = 0;
    bool failed_ = false;
    bool nonBlocking_ = true;  // every listener's accept returns at once
};

}  // namespace connections
