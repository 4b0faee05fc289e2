#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace networking {

using Clock = std::chrono::steady_clock;
using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;
using Endpoint = boost::asio::ip::tcp::endpoint;

enum class Readiness { Read, Write };

// When waiting for a socket must end: at a deadline, with its text, or earlier with whatever
// Stop says, which is asked every 100 ms.
struct Limit {
    Clock::time_point Until = Clock::time_point::max();
    std::string TimedOut;
    std::function<std::string()> Stop;
};

// The one wait of both sides: until the socket is ready for what is asked, or has failed (the
// next operation then says how). Empty when it is, otherwise why the wait ended.
std::string Wait(NativeSocket socket, Readiness ready, const Limit& limit);

// Runs a read or write on a non-blocking socket, again after a wait whenever it would block.
// Empty once the step ended by itself (its ec says how), otherwise why the wait ended.
template <typename Step>
std::string Retry(NativeSocket socket, Readiness ready, const Limit& limit,
                  boost::system::error_code& ec, Step step) {
    for (;;) {
        ec = {};
        step(ec);
        if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return {};
        if (auto ended = Wait(socket, ready, limit); !ended.empty()) return ended;
    }
}

// A non-blocking TCP socket of its own, with no Asio context behind it; closed when it goes.
class Socket {
  public:
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    // A new socket for at's protocol, in place of any before, that never blocks.
    boost::system::error_code Open(const Endpoint& at);
    boost::system::error_code Bind(const boost::asio::ip::address& local);
    // Starts connecting without waiting: once the socket is writable the connect has ended,
    // and Error says how.
    boost::system::error_code StartConnect(const Endpoint& at);
    std::size_t Read(void* data, std::size_t size, boost::system::error_code& ec);
    std::size_t Write(const void* data, std::size_t size, boost::system::error_code& ec);
    // The pending error: how a connect ended, or why the connection failed.
    boost::system::error_code Error() const;
    NativeSocket Handle() const { return handle_; }

  private:
    void close();
    NativeSocket handle_ = static_cast<NativeSocket>(-1);  // none, on both systems
};

// The addresses of a host name: a blocking system lookup, or an error text.
std::vector<Endpoint> LookUp(const std::string& host, std::uint16_t port, std::string& error);

}  // namespace networking
