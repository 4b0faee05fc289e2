#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "socket_wait.h"

namespace networking {

bool waitForSocket(boost::asio::ip::tcp::socket& socket, Readiness ready,
                   std::chrono::milliseconds within) {
    pollfd watch{socket.native_handle(),
                 static_cast<short>(ready == Readiness::Read ? POLLIN : POLLOUT), 0};
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        int count =
            ::poll(&watch, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
        if (count >= 0) return count > 0;
        if (errno != EINTR) return true;  // the operation that follows reports it
    }
}

boost::system::error_code startConnect(boost::asio::ip::tcp::socket& socket,
                                       const boost::asio::ip::tcp::endpoint& at) {
    // Interrupted, the connection still goes on being made.
    if (::connect(socket.native_handle(), at.data(), at.size()) == 0 || errno == EINPROGRESS ||
        errno == EINTR) {
        return {};
    }
    return {errno, boost::system::system_category()};
}

boost::system::error_code socketError(boost::asio::ip::tcp::socket& socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    return {error, boost::system::system_category()};
}

}  // namespace networking
