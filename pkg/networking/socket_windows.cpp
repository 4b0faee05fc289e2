#include <winsock2.h>

#include <memory>
#include <optional>

#include "socket.h"
#include "wait_once.h"

namespace networking {

// An event that wake sets, and one for the socket's own events while a wait watches both.
struct Waker::Handles {
    HANDLE Woken = nullptr;
    WSAEVENT Socket = WSA_INVALID_EVENT;
};

Waker::Waker() : handles_(std::make_unique<Handles>()) {
    handles_->Woken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handles_->Socket = WSACreateEvent();
}

Waker::~Waker() {
    if (handles_->Woken) CloseHandle(handles_->Woken);
    if (handles_->Socket != WSA_INVALID_EVENT) WSACloseEvent(handles_->Socket);
}

Waker::operator bool() const { return handles_->Woken && handles_->Socket != WSA_INVALID_EVENT; }

void Waker::wake() {
    woken_ = true;
    if (handles_->Woken) SetEvent(handles_->Woken);
}

void Waker::reset() {
    if (woken_.exchange(false) && handles_->Woken) ResetEvent(handles_->Woken);
}

namespace {

// A wait for reading that a waker can end: select cannot, and a socket shut down by another
// thread does not end it either under wine.
// None when the events cannot be asked for: the caller waits without the waker then.
std::optional<Waited> waitOrWake(NativeSocket socket, std::chrono::milliseconds within,
                                 Waker& waker) {
    auto& handles = waker.native();
    if (WSAEventSelect(socket, handles.Socket, FD_READ | FD_CLOSE) != 0) return std::nullopt;
    // What came before the events were asked for may not be told again: looked at first.
    char byte;
    bool waiting = ::recv(socket, &byte, 1, MSG_PEEK) < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
    HANDLE events[2] = {handles.Socket, handles.Woken};
    DWORD got =
        !waiting
            ? WSA_WAIT_EVENT_0
            : WSAWaitForMultipleEvents(
                  2, events, FALSE,
                  within.count() < 0 ? WSA_INFINITE : static_cast<DWORD>(within.count()), FALSE);
    // Back to a plain non-blocking socket, as select and the operations that follow expect.
    WSAEventSelect(socket, nullptr, 0);
    WSAResetEvent(handles.Socket);
    u_long nonBlocking = 1;
    ioctlsocket(socket, FIONBIO, &nonBlocking);
    if (got == WSA_WAIT_EVENT_0 + 1) return Waited::Woken;
    return got == WSA_WAIT_TIMEOUT ? Waited::Later : Waited::Ready;
}

}  // namespace

// select, not WSAPoll: before Windows 10 2004, WSAPoll never reports a connection that failed
// to be made, while select names it among the exceptions.
Waited waitOnce(NativeSocket socket, Readiness ready, std::chrono::milliseconds within,
                Waker* waker) {
    if (waker && *waker && ready == Readiness::Read) {
        if (auto waited = waitOrWake(socket, within, *waker)) return *waited;
    }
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
    return count != 0 ? Waited::Ready
                      : Waited::Later;  // an error: the operation that follows reports it
}

boost::system::error_code lastSocketError() {
    return {::WSAGetLastError(), boost::system::system_category()};
}

void ignoreBrokenPipes() {}  // no such signal

}  // namespace networking
