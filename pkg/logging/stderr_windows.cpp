// A GUI-subsystem program starts without standard error unless whoever started it redirected
// it (korrin-client.exe 2> log.txt). Started from a console without that, it writes to that
// console; started from the Start menu or Explorer, there is nowhere to write and the log is
// dropped.
#include <windows.h>

#include <cstdio>

#include "stderr.h"

namespace logging {

void connectStderr() {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) return;
    if (AttachConsole(ATTACH_PARENT_PROCESS)) std::freopen("CONOUT$", "w", stderr);
}

}  // namespace logging
