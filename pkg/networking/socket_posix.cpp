#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "socket.h"

namespace networking {

bool waitOnce(NativeSocket socket, Readiness ready, std::chrono::milliseconds within) {
    pollfd watch{socket, static_cast<short>(ready == Readiness::Read ? POLLIN : POLLOUT), 0};
    int count = ::poll(&watch, 1, static_cast<int>(std::min<long long>(within.count(), INT_MAX)));
    // Any other failure: the operation that follows reports it.
    return count > 0 || (count < 0 && errno != EINTR);
}

boost::system::error_code LastSocketError() { return {errno, boost::system::system_category()}; }

void IgnoreBrokenPipes() {
    static const auto ignored = std::signal(SIGPIPE, SIG_IGN);
    (void)ignored;
}

}  // namespace networking
