#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "networking/socket.h"

namespace connections {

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
        void begun(bool begun) { begun_ = begun; }

      private:
        friend class IdleConnections;
        IdleConnections& idle_;
        boost::asio::ip::tcp::socket& socket_;
        networking::Waker& waker_;
        std::chrono::steady_clock::time_point since_;
        std::atomic<bool> begun_{false};
        // Its place in the list, under the list's lock.
        Mark* older_ = nullptr;
        Mark* newer_ = nullptr;
        bool listed_ = false;
    };

    // Wakes the connection idle longest, whose wait then ends at once: its thread closes it
    // and is free. One idle less than a second, or whose request waits to be read, never
    // goes; one whose head has begun, only when none is idle at all. False when none can go.
    bool closeIdlest();

  private:
    void unlink(Mark& mark);

    // Every request of every connection marks itself twice: the list lives in the marks
    // themselves, so that the lock is held for a few pointers, not an allocation.
    std::mutex mutex_;
    // Oldest first, in the order they became idle. A mark leaves under the lock, before its
    // owner goes on, so every mark listed is alive.
    Mark* oldest_ = nullptr;
    Mark* newest_ = nullptr;
};

}  // namespace connections
