#include <poll.h>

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

}  // namespace networking
