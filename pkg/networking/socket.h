#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace networking {

using Clock = std::chrono::steady_clock;
using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

enum class Readiness { Read, Write };

// Ends a wait for reading at once from another thread: what no socket shows by itself. One for
// each thread that waits, made ahead and used again; wake may be called from any thread.
class Waker {
  public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // False when the system gave no handle for it; such a waker never ends a wait.
    explicit operator bool() const;
    // Ends the wait in progress, or the next one.
    void wake();
    // Takes back a wake that no wait saw; a call to the system only after a wake.
    void reset();

    struct Handles;  // the system's, in the platform's file
    Handles& native() const { return *handles_; }

  private:
    std::unique_ptr<Handles> handles_;
    std::atomic<bool> woken_{false};
};

// When a call must end, whatever either side does: at a deadline, with its text, or earlier
// with whatever Stop says, which a wait asks every 100 ms. One for the whole call, from the
// printer call down to every wait of both sides.
struct Limit {
    Clock::time_point Until = Clock::time_point::max();
    std::string TimedOut;
    std::function<std::string()> Stop;
    // Where set, ends a wait for reading at once when woken, with WokenText.
    Waker* WokenBy = nullptr;
    std::string WokenText{};

    // Why the call must end now, or empty.
    std::string check() const;
};

// The one wait of both sides: until the socket is ready for what is asked, or has failed (the
// next operation then says how). Empty when it is, otherwise why the wait ended.
std::string wait(NativeSocket socket, Readiness ready, const Limit& limit);

// Runs a read or write on a non-blocking socket, again after a wait whenever it would block.
// Empty once the step ended by itself (its ec says how), otherwise why the wait ended. For the
// browser's plain socket, whose step wants one direction; a TLS step may want either from one
// try to the next, so the printer's connection asks OpenSSL each time (Connection::step).
template <typename Step>
std::string retry(NativeSocket socket, Readiness ready, const Limit& limit,
                  boost::system::error_code& ec, Step step) {
    for (;;) {
        ec = {};
        step(ec);
        if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return {};
        if (auto ended = wait(socket, ready, limit); !ended.empty()) return ended;
    }
}

// The failure of the last socket call on this thread.
boost::system::error_code lastSocketError();

// Where writing to a connection the peer has reset raises a signal, it is ignored from then
// on: OpenSSL writes with write(), and such a write must fail, not end the program.
void ignoreBrokenPipes();

}  // namespace networking
