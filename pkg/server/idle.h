#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <mutex>

#include "networking/socket.h"

namespace server {

// The connections waiting for a request, the first or the next on a kept-alive connection:
// when no thread is left for a new connection, the one idle longest is closed to free its own.
class IdleConnections {
  public:
    // Counts a connection as idle while it lives, its waits ended by waker when it is chosen;
    // its owner uses the socket for nothing else meanwhile but to wait and read. A waker
    // without its handles cannot end a wait: that connection is not counted.
    class Mark {
      public:
        Mark(IdleConnections& idle, boost::asio::ip::tcp::socket& socket, networking::Waker& waker);
        ~Mark();
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;

      private:
        IdleConnections& idle_;
        std::uint64_t order_;
    };

    // Wakes the connection idle longest with nothing waiting to be read, whose wait then
    // ends at once: its thread closes it and is free. False when none is idle.
    bool CloseIdlest();

  private:
    struct Entry {
        boost::asio::ip::tcp::socket* Socket;
        networking::Waker* Waker;
    };
    std::mutex mutex_;
    std::uint64_t next_ = 0;
    // By when each became idle. Entries leave under the lock, before their owner goes on, so
    // what an entry points at is alive.
    std::map<std::uint64_t, Entry> idle_;
};

}  // namespace server
