#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>

#include "socket.h"
#include "wait_once.h"

namespace networking {

// A pipe: wake writes a byte, which a wait sees as its read end becoming readable.
struct Waker::Handles {
    int Read = -1;
    int Write = -1;
};

Waker::Waker() : handles_(std::make_unique<Handles>()) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
        handles_->Read = ends[0];
        handles_->Write = ends[1];
    }
}

Waker::~Waker() {
    if (handles_->Read >= 0) ::close(handles_->Read);
    if (handles_->Write >= 0) ::close(handles_->Write);
}

Waker::operator bool() const { return handles_->Read >= 0; }

void Waker::wake() {
    woken_ = true;
    char byte = 1;
    // A full pipe is woken already.
    if (handles_->Write >= 0) (void)!::write(handles_->Write, &byte, 1);
}

void Waker::reset() {
    if (!woken_.exchange(false)) return;
    char bytes[64];
    while (handles_->Read >= 0 && ::read(handles_->Read, bytes, sizeof bytes) > 0) {
    }
}

Waited waitOnce(NativeSocket socket, Readiness ready, std::chrono::milliseconds within,
                Waker* waker) {
    pollfd watch[2] = {{socket, static_cast<short>(ready == Readiness::Read ? POLLIN : POLLOUT), 0},
                       {-1, POLLIN, 0}};
    if (waker && ready == Readiness::Read) watch[1].fd = waker->native().Read;
    int count = ::poll(watch, 2, static_cast<int>(std::min<long long>(within.count(), INT_MAX)));
    if (count > 0 && watch[1].revents != 0) return Waited::Woken;
    // Any other failure: the operation that follows reports it.
    return count > 0 || (count < 0 && errno != EINTR) ? Waited::Ready : Waited::Later;
}

boost::system::error_code lastSocketError() { return {errno, boost::system::system_category()}; }

void ignoreBrokenPipes() {
    static const auto ignored = std::signal(SIGPIPE, SIG_IGN);
    (void)ignored;
}

}  // namespace networking
