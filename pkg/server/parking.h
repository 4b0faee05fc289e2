#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace server {

// Where connection threads wait for their next connection. A connection is accepted only
// once a waiting thread is promised to it, so one that cannot have a thread yet waits in the
// listen queue instead of being accepted and reset. A thread serves one connection at a time,
// and ends once none came for a while and none is promised to it.
class Parking {
  public:
    // Short enough that the threads of a burst are given back within a second or two.
    static constexpr auto WaitFor = std::chrono::milliseconds(500);

    // Promises the next connection to a waiting thread, waiting up to within for one to come;
    // false when none did.
    bool Reserve(std::chrono::milliseconds within);
    // Withdraws a promise that no connection will follow.
    void Release();
    // Gives the connection to the waiting threads, one of which was promised to it.
    void Hand(boost::asio::ip::tcp::socket connection);
    // The next connection handed over, if one came within WaitFor or one is promised.
    std::optional<boost::asio::ip::tcp::socket> Wait();

  private:
    std::mutex mutex_;
    std::condition_variable handed_;
    std::condition_variable parked_;
    std::vector<boost::asio::ip::tcp::socket> connections_;  // handed over, not yet taken
    std::size_t waiting_ = 0;
    std::size_t reserved_ = 0;  // promised to a connection not yet taken
};

}  // namespace server
