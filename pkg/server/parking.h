#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace server {

// Where a connection thread that has served its connection waits a moment for the next one,
// so that a burst of calls does not start a thread for each. A thread still serves one
// connection at a time, and ends once none came for a while.
class Parking {
  public:
    // Short enough that the threads of a burst are given back within a second or two.
    static constexpr auto WaitFor = std::chrono::milliseconds(500);

    // Gives the connection to a waiting thread; false, with the connection left alone, when
    // none waits.
    bool Hand(boost::asio::ip::tcp::socket& connection);
    // The next connection handed over within WaitFor, if any.
    std::optional<boost::asio::ip::tcp::socket> Wait();

  private:
    std::mutex mutex_;
    std::condition_variable handed_;
    std::vector<boost::asio::ip::tcp::socket> connections_;  // handed over, not yet taken
    std::size_t waiting_ = 0;
};

}  // namespace server
