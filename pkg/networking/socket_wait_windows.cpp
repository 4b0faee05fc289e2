#include <winsock2.h>

#include <algorithm>

#include "socket_wait.h"

namespace networking {

// select, not WSAPoll: before Windows 10 2004, WSAPoll never reports a connection that failed
// to be made, while select names it among the exceptions.
bool waitForSocket(boost::asio::ip::tcp::socket& socket, Readiness ready,
                   std::chrono::milliseconds within) {
    fd_set wanted, failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(socket.native_handle(), &wanted);
    FD_SET(socket.native_handle(), &failed);
    auto milliseconds = std::max<long long>(within.count(), 0);
    timeval limit{static_cast<long>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000};
    int count = ::select(0, ready == Readiness::Read ? &wanted : nullptr,
                         ready == Readiness::Write ? &wanted : nullptr, &failed, &limit);
    return count != 0;  // an error: the operation that follows reports it
}

boost::system::error_code startConnect(boost::asio::ip::tcp::socket& socket,
                                       const boost::asio::ip::tcp::endpoint& at) {
    if (::connect(socket.native_handle(), at.data(), static_cast<int>(at.size())) == 0 ||
        ::WSAGetLastError() == WSAEWOULDBLOCK) {
        return {};
    }
    return {::WSAGetLastError(), boost::system::system_category()};
}

boost::system::error_code socketError(boost::asio::ip::tcp::socket& socket) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &length) != 0) {
        error = ::WSAGetLastError();
    }
    return {error, boost::system::system_category()};
}

}  // namespace networking
