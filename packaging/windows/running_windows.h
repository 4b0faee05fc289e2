#pragma once

// A running Korrin Client, found by the file it was started from: the installers close only
// their own installation's program, never a copy elsewhere on the PC.
#include <string>

namespace installer {

// Whether a copy of PROGRAM (the path of a korrin-client.exe) runs in this session.
bool isRunning(const std::wstring& program);

// Ends each running copy of PROGRAM, so that its file can be replaced or removed: its window
// closed first, as the user would close it, then any copy left (in other sessions, or one that
// did not end within a few seconds) ended. How many it had to end so.
int closeRunning(const std::wstring& program);

}  // namespace installer
