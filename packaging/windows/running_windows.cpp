#include "running_windows.h"

#include <windows.h>
// This needs windows.h first.
#include <tlhelp32.h>

#include <optional>
#include <tuple>
#include <vector>

#include "folder_windows.h"

namespace installer {
namespace {

// A file's identity (volume and index), the same whatever path, case or short name names it.
using FileId = std::tuple<DWORD, DWORD, DWORD>;

std::optional<FileId> fileId(const std::wstring& path) {
    HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    Handle handle(file, CloseHandle);
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) return std::nullopt;
    return FileId{information.dwVolumeSerialNumber, information.nFileIndexHigh,
                  information.nFileIndexLow};
}

// The process PID, opened with ACCESS, when its image is the file PROGRAM.
Handle openRunning(DWORD pid, const FileId& program, DWORD access) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | access, FALSE, pid),
                   CloseHandle);
    wchar_t image[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    if (!process || !QueryFullProcessImageNameW(process.get(), 0, image, &size) ||
        fileId(image) != program) {
        process.reset();
    }
    return process;
}

struct Closing {
    FileId Program;
    std::vector<HWND> Windows;
};

// The running program's hidden window, there for the installers and a second start to find.
BOOL CALLBACK findWindow(HWND window, LPARAM closing) {
    auto& found = *reinterpret_cast<Closing*>(closing);
    wchar_t name[64];
    DWORD pid = 0;
    if (GetClassNameW(window, name, 64) && lstrcmpW(name, L"KorrinClientInstance") == 0 &&
        GetWindowThreadProcessId(window, &pid) && openRunning(pid, found.Program, 0)) {
        found.Windows.push_back(window);
    }
    return TRUE;
}

std::vector<HWND> windowsOf(const FileId& program) {
    Closing closing{program, {}};
    EnumWindows(findWindow, reinterpret_cast<LPARAM>(&closing));
    return closing.Windows;
}

}  // namespace

bool isRunning(const std::wstring& program) {
    auto id = fileId(program);
    return id && !windowsOf(*id).empty();
}

int closeRunning(const std::wstring& program) {
    auto id = fileId(program);
    if (!id) return 0;
    for (HWND window : windowsOf(*id)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        Handle process = openRunning(pid, *id, SYNCHRONIZE);
        DWORD_PTR ignored;
        SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
        if (process) WaitForSingleObject(process.get(), 5000);
    }
    HANDLE taken = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (taken == INVALID_HANDLE_VALUE) return 0;
    Handle snapshot(taken, CloseHandle);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int ended = 0;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        Handle process = openRunning(entry.th32ProcessID, *id, PROCESS_TERMINATE | SYNCHRONIZE);
        if (process && TerminateProcess(process.get(), 1)) {
            WaitForSingleObject(process.get(), 5000);
            ++ended;
        }
    }
    return ended;
}

}  // namespace installer
