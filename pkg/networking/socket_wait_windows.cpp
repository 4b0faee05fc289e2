#include <winsock2.h>

#include <algorithm>
#include <climits>

#include "socket_wait.h"

namespace networking {

bool waitForSocket(boost::asio::ip::tcp::socket& socket, Readiness ready,
                   std::chrono::milliseconds within) {
    WSAPOLLFD watch{socket.native_handle(),
                    static_cast<SHORT>(ready == Readiness::Read ? POLLRDNORM : POLLWRNORM), 0};
    int count =
        ::WSAPoll(&watch, 1, static_cast<INT>(std::clamp<long long>(within.count(), 0, INT_MAX)));
    return count != 0;  // an error: the operation that follows reports it
}

}  // namespace networking
