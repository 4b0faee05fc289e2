#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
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

        // Whether part of the request's head has come, as its owner last read.
        void Begun(bool begun) { begun_ = begun; }

      private:
        IdleConnections& idle_;
        std::uint64_t order_;
        std::atomic<bool> begun_{false};
    };

    // Wakes the connection idle longest, whose wait then ends at once: its thread closes it
    // and is free. One idle less than a second, or whose request waits to be read, never
    // goes; one whose head has begun, only when none is idle at all. False when none can go.
    bool CloseIdlest();

  private:
    struct Entry {
        boost::asio::ip::tcp::socket* Socket;
        const std::atomic<bool>* Begun;
        networking::Waker* Waker;
        std::chrono::steady_clock::time_point Since;
    };
    std::mutex mutex_;
    std::uint64_t next_ = 0;
    // By when each became idle. Entries leave under the lock, before their owner goes on, so
    // what an entry points at is alive.
    std::map<std::uint64_t, Entry> idle_;
};

}  // namespace server
