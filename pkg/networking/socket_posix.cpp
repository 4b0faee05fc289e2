#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "socket.h"

namespace networking {

namespace {

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

}  // namespace

// within: -1 for no end. False when it ran out, or a signal came first.
bool waitOnce(NativeSocket socket, Readiness ready, std::chrono::milliseconds within) {
    pollfd watch{socket, static_cast<short>(ready == Readiness::Read ? POLLIN : POLLOUT), 0};
    int count = ::poll(&watch, 1, static_cast<int>(std::min<long long>(within.count(), INT_MAX)));
    // Any other failure: the operation that follows reports it.
    return count > 0 || (count < 0 && errno != EINTR);
}

Socket::~Socket() { close(); }

void Socket::close() {
    if (handle_ >= 0) ::close(handle_);
    handle_ = -1;
}

boost::system::error_code Socket::Open(const Endpoint& at) {
    // OpenSSL writes with write(), which raises SIGPIPE on a connection the printer has reset:
    // that must fail the call, not end the program.
    static const auto ignored = std::signal(SIGPIPE, SIG_IGN);
    (void)ignored;
    close();
    handle_ = ::socket(at.data()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (handle_ < 0) return lastError();
    // The request head and the body's pieces go out as they are written.
    int on = 1;
    ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {};
}

boost::system::error_code Socket::Bind(const boost::asio::ip::address& local) {
    Endpoint at(local, 0);
    return ::bind(handle_, at.data(), static_cast<socklen_t>(at.size())) == 0
               ? boost::system::error_code()
               : lastError();
}

boost::system::error_code Socket::StartConnect(const Endpoint& at) {
    // Interrupted, the connection still goes on being made.
    if (::connect(handle_, at.data(), static_cast<socklen_t>(at.size())) == 0 ||
        errno == EINPROGRESS || errno == EINTR) {
        return {};
    }
    return lastError();
}

std::size_t Socket::Read(void* data, std::size_t size, boost::system::error_code& ec) {
    auto got = ::recv(handle_, data, size, 0);
    if (got < 0) ec = lastError();
    if (got == 0 && size > 0) ec = boost::asio::error::eof;
    return got < 0 ? 0 : static_cast<std::size_t>(got);
}

std::size_t Socket::Write(const void* data, std::size_t size, boost::system::error_code& ec) {
    auto sent = ::send(handle_, data, size, MSG_NOSIGNAL);
    if (sent < 0) ec = lastError();
    return sent < 0 ? 0 : static_cast<std::size_t>(sent);
}

boost::system::error_code Socket::Error() const {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    return {error, boost::system::system_category()};
}

}  // namespace networking
