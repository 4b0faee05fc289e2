#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace networking {

enum class Readiness { Read, Write };

// Waits up to within until the socket is ready for what is asked, or has failed (the next
// operation then says how); false when the time ran out first.
bool waitForSocket(boost::asio::ip::tcp::socket& socket, Readiness ready,
                   std::chrono::milliseconds within);

}  // namespace networking
