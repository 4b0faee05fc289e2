#include <process.h>
#include <windows.h>

#include <cerrno>
#include <memory>

#include "threads.h"

namespace server {
namespace {

unsigned __stdcall run(void* argument) {
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(argument));
    (*job)();
    return 0;
}

}  // namespace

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

}  // namespace server
