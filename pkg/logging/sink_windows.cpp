// A GUI-subsystem program starts without standard error unless whoever started it redirected
// it (korrin-client.exe 2> log.txt). Started from a console without that, it writes to that
// console. Started from the Start menu, Explorer or at sign-in, there is nowhere to write, so
// the log goes to a file in the user's local application data, where support can find it.
#include <shlobj.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "sink.h"

namespace logging {

// %LOCALAPPDATA%\Korrin Client, or nothing when the shell cannot tell where that is.
std::filesystem::path logFolder() {
    PWSTR found = nullptr;
    std::filesystem::path folder;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &found) == S_OK) {
        folder = std::filesystem::path(found) / L"Korrin Client";
    }
    CoTaskMemFree(found);
    return folder;
}

spdlog::sink_ptr logSink() {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        return std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
    if (AttachConsole(ATTACH_PARENT_PROCESS) && std::freopen("CONOUT$", "w", stderr)) {
        return std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
    auto folder = logFolder();
    std::error_code ec;
    if (!folder.empty() && (std::filesystem::create_directories(folder, ec), !ec)) {
        try {
            // At most 1 MiB a file and three files: korrin-client.log, .1.log and .2.log.
            return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                (folder / L"korrin-client.log").wstring(), 1 << 20, 2);
        } catch (const spdlog::spdlog_ex&) {
            // A file that cannot be opened leaves the log where it was: nowhere.
        }
    }
    return std::make_shared<spdlog::sinks::stderr_sink_mt>();
}

}  // namespace logging
