#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

namespace networking {

enum class Readiness { Read, Write };

// Waits up to within until the socket is ready for what is asked, or has failed (the next
// operation then says how); false when the time ran out first.
bool waitForSocket(boost::asio::ip::tcp::socket& socket, Readiness ready,
                   std::chrono::milliseconds within);

// Starts connecting the non-blocking socket to at, without waiting. No error when it is
// connected or on its way: the socket is ready for writing once that has ended one way or the
// other, and socketError then says which.
boost::system::error_code startConnect(boost::asio::ip::tcp::socket& socket,
                                       const boost::asio::ip::tcp::endpoint& at);
// The socket's pending error: how a connect ended, or why the connection failed.
boost::system::error_code socketError(boost::asio::ip::tcp::socket& socket);

}  // namespace networking
