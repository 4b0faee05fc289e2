#include <winsock2.h>

#include <algorithm>
#include <climits>

#include "socket.h"

namespace networking {

namespace {

boost::system::error_code lastError() {
    return {::WSAGetLastError(), boost::system::system_category()};
}

}  // namespace

// select, not WSAPoll: before Windows 10 2004, WSAPoll never reports a connection that failed
// to be made, while select names it among the exceptions. within: -1 for no end.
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

Socket::~Socket() { close(); }

void Socket::close() {
    if (handle_ != INVALID_SOCKET) ::closesocket(handle_);
    handle_ = INVALID_SOCKET;
}

boost::system::error_code Socket::Open(const Endpoint& at) {
    close();
    // Not inheritable, so that no process started later holds the connection open.
    handle_ = ::WSASocketW(at.data()->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_NO_HANDLE_INHERIT);
    u_long on = 1;
    if (handle_ == INVALID_SOCKET || ::ioctlsocket(handle_, FIONBIO, &on) != 0) return lastError();
    // The request head and the body's pieces go out as they are written.
    BOOL noDelay = TRUE;
    ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                 sizeof noDelay);
    return {};
}

boost::system::error_code Socket::Bind(const boost::asio::ip::address& local) {
    Endpoint at(local, 0);
    return ::bind(handle_, at.data(), static_cast<int>(at.size())) == 0
               ? boost::system::error_code()
               : lastError();
}

boost::system::error_code Socket::StartConnect(const Endpoint& at) {
    if (::connect(handle_, at.data(), static_cast<int>(at.size())) == 0 ||
        ::WSAGetLastError() == WSAEWOULDBLOCK) {
        return {};
    }
    return lastError();
}

std::size_t Socket::Read(void* data, std::size_t size, boost::system::error_code& ec) {
    int got = ::recv(handle_, static_cast<char*>(data),
                     static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (got == SOCKET_ERROR) ec = lastError();
    if (got == 0 && size > 0) ec = boost::asio::error::eof;
    return got == SOCKET_ERROR ? 0 : static_cast<std::size_t>(got);
}

std::size_t Socket::Write(const void* data, std::size_t size, boost::system::error_code& ec) {
    int sent = ::send(handle_, static_cast<const char*>(data),
                      static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (sent == SOCKET_ERROR) ec = lastError();
    return sent == SOCKET_ERROR ? 0 : static_cast<std::size_t>(sent);
}

boost::system::error_code Socket::Error() const {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
        0) {
        error = ::WSAGetLastError();
    }
    return {error, boost::system::system_category()};
}

}  // namespace networking
