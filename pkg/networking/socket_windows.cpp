#include <winsock2.h>

#include "socket.h"

namespace networking {

// select, not WSAPoll: before Windows 10 2004, WSAPoll never reports a connection that failed
// to be made, while select names it among the exceptions.
bool waitOnce(NativeSocket socket, Readiness ready, std::chrono::milliseconds within) {
    fd_set wanted, failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(socket, &wanted);
    FD_SET(socket, &failed);
    timeval limit{static_cast<long>(within.count() / 1000),
                  static_cast<long>(within.count() % 1000) * 1000};
    int count = ::select(0, ready == Readiness::Read ? &wanted : nullptr,
                         ready == Readiness::Write ? &wanted : nullptr, &failed,
                         within.count() < 0 ? nullptr : &limit);
    return count != 0;  // an error: the operation that follows reports it
}

boost::system::error_code LastSocketError() {
    return {::WSAGetLastError(), boost::system::system_category()};
}

void IgnoreBrokenPipes() {}  // no such signal

}  // namespace networking
