#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <mutex>

namespace server {

// The connections waiting for a request, the first or the next on a kept-alive connection:
// when no thread is left for a new connection, the one idle longest is closed to free its own.
class IdleConnections {
  public:
    // Counts a connection as idle while it lives; its owner uses the socket for nothing else
    // meanwhile but to wait and read.
    class Mark {
      public:
        Mark(IdleConnections& idle, boost::asio::ip::tcp::socket& socket);
        ~Mark();
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;

      private:
        IdleConnections& idle_;
        std::uint64_t order_;
    };

    // Shuts down the connection idle longest with nothing waiting to be read, which ends its
    // wait at once: its thread closes it and is free. False when none is idle.
    bool CloseIdlest();

  private:
    std::mutex mutex_;
    std::uint64_t next_ = 0;
    // By when each became idle. Entries leave under the lock, before their owner goes on, so
    // a socket here is always open.
    std::map<std::uint64_t, boost::asio::ip::tcp::socket*> idle_;
};

}  // namespace server
