#include "idle.h"

namespace connections {
namespace {

// A connection accepted a moment ago has seldom sent its request yet: a burst's connections
// would be closed for each other.
constexpr auto IdleEnough = std::chrono::seconds(1);

}  // namespace

IdleConnections::Mark::Mark(IdleConnections& idle, boost::asio::ip::tcp::socket& socket,
                            networking::Waker& waker)
    : idle_(idle), socket_(socket), waker_(waker), since_(std::chrono::steady_clock::now()) {
    // A wake meant for the thread's connection before is not this one's.
    waker.reset();
    if (!waker) return;
    std::lock_guard lock(idle_.mutex_);
    older_ = idle_.newest_;
    (older_ ? older_->newer_ : idle_.oldest_) = this;
    idle_.newest_ = this;
    listed_ = true;
}

IdleConnections::Mark::~Mark() {
    std::lock_guard lock(idle_.mutex_);
    if (listed_) idle_.unlink(*this);
}

void IdleConnections::unlink(Mark& mark) {
    (mark.older_ ? mark.older_->newer_ : oldest_) = mark.newer_;
    (mark.newer_ ? mark.newer_->older_ : newest_) = mark.older_;
    mark.listed_ = false;
}

bool IdleConnections::closeIdlest() {
    std::lock_guard lock(mutex_);
    // Bytes that wait in the socket are a request its thread is about to read: never chosen.
    // Of the rest, one whose head has begun (and stalled) goes only when none is idle at all.
    auto waiting = [](const Mark& mark) {
        boost::system::error_code ec;
        return mark.socket_.available(ec) > 0 || ec;
    };
    auto enough = std::chrono::steady_clock::now() - IdleEnough;
    Mark* chosen = nullptr;
    // In the order they became idle: past the first that is too new, all are.
    for (Mark* mark = oldest_; mark && mark->since_ <= enough; mark = mark->newer_) {
        if (waiting(*mark)) continue;
        if (!mark->begun_) {
            chosen = mark;
            break;
        }
        if (!chosen) chosen = mark;
    }
    if (!chosen) return false;
    chosen->waker_.wake();
    unlink(*chosen);
    return true;
}

}  // namespace connections
