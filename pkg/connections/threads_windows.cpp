#include <process.h>
#include <windows.h>

#include <cerrno>
#include <memory>

#include "heap.h"
#include "threads.h"

namespace connections {
namespace {

unsigned __stdcall run(void* argument) {
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(argument));
    (*job)();
    job.reset();
    giveBackHeap();
    return 0;
}

}  // namespace

// The 32-bit program's address space is what runs out first: under wine each thread also
// keeps its kernel-side stack there, about 2 MiB, and near 1,840 threads the program's next
// allocations fail. A thousand leaves room for their buffers, far more than browsers open.
const std::size_t MaxConnectionThreads = 1000;

// SOMAXCONN gives a client edition of Windows about 200, past which it resets new connections:
// room for a burst past the cap of threads. SOMAXCONN_HINT(4096), which MinGW's headers lack.
const int ListenBacklog = -4096;

// std::thread (winpthreads) cannot choose the stack's reserve, only how much of it is
// committed: every thread would reserve the executable's default of 2 MiB, and 32 bits of
// address space would hold fewer than a thousand connections.
std::error_code startThread(std::function<void()> work) {
    auto job = std::make_unique<std::function<void()>>(std::move(work));
    auto thread = _beginthreadex(nullptr, static_cast<unsigned>(ConnectionStackBytes), run,
                                 job.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) return {errno ? errno : EAGAIN, std::generic_category()};
    job.release();  // the thread owns it now
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return {};
}

}  // namespace connections
