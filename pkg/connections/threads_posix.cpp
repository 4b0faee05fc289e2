#include <pthread.h>
#include <sys/socket.h>

#include <limits>
#include <memory>

#include "heap.h"
#include "threads.h"

namespace connections {
namespace {

void* run(void* argument) {
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(argument));
    (*job)();
    job.reset();
    giveBackHeap();
    return nullptr;
}

}  // namespace

// 64 bits of address space: the system's limits on threads are the only ones.
const std::size_t MaxConnectionThreads = std::numeric_limits<std::size_t>::max();

// The system's most (net.core.somaxconn).
const int ListenBacklog = SOMAXCONN;

std::error_code startThread(std::function<void()> work) {
    // Once, before the first connection thread asks the allocator for a heap.
    [[maybe_unused]] static const bool bounded = (boundHeap(), true);
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes)) return {error, std::generic_category()};
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, ConnectionStackBytes);
    auto job = std::make_unique<std::function<void()>>(std::move(work));
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, run, job.get());
    pthread_attr_destroy(&attributes);
    if (error) return {error, std::generic_category()};
    job.release();  // the thread owns it now
    return {};
}

}  // namespace connections
