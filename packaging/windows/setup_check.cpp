// What the setup (scripts/windows/installer.nsi) does on the PC beyond its pages and files, by the
// code the MSI package's custom actions run: a DLL that the setup and its uninstaller carry as a
// temporary file. The switches are read from the setup's own command line, which NSIS would cut
// at its string length.
#include <windows.h>

#include <string>
#include <vector>

#include "browser_policy_windows.h"
#include "folder_windows.h"
#include "journal_windows.h"
#include "running_windows.h"
#include "settings.h"
#include "text_windows.h"

namespace {

// Copies TEXT into a buffer of SIZE characters; false when it does not fit.
bool give(wchar_t* buffer, int size, const std::wstring& text) {
    if (static_cast<int>(text.size()) >= size) return false;
    lstrcpynW(buffer, text.c_str(), size);
    return true;
}

}  // namespace

// Each buffer holds SIZE characters. 0: ORIGINS receives the checked origins, comma-separated
// (empty: none), BROWSERPOLICY and AUTOSTART "0" or "1". Otherwise ORIGINS receives what is
// wrong, naming the value.
extern "C" __declspec(dllexport) int __stdcall CheckSwitches(wchar_t* origins,
                                                             wchar_t* browserPolicy,
                                                             wchar_t* autostart, int size) {
    auto switches = installer::parseSwitches(installer::utf8(GetCommandLineW()));
    auto checked =
        installer::checkSettings(switches.Origins.value_or(""), switches.BrowserPolicy.value_or(""),
                                 switches.Autostart.value_or(""));
    std::wstring error = installer::wide(checked.Error);
    auto listed = installer::wide(installer::joinOrigins(checked.Value.Origins));
    if (error.empty() && !give(origins, size, listed)) {
        error = L"ORIGINS is longer than this setup takes: " + std::to_wstring(listed.size()) +
                L" characters, at most " + std::to_wstring(size - 1);
    }
    if (!error.empty()) {
        give(origins, size, error.substr(0, static_cast<std::size_t>(size - 1)));
        return 1;
    }
    give(browserPolicy, size, checked.Value.BrowserPolicy ? L"1" : L"0");
    give(autostart, size, checked.Value.Autostart ? L"1" : L"0");
    return 0;
}

// FOLDER, the setup's $INSTDIR, checked as the MSI package checks its folder: refused when it is,
// holds or is reached through a link, or when anyone but an administrator could change it. The
// folders not there yet are made as the package makes them, letting no one but administrators
// change them, and the check that counts is the one after that, of what is there then. The
// folder is held: the handle is returned, for the setup to close once its files are written.
// 0: refused, with what was made removed again, ERROR (SIZE characters) receiving why.
extern "C" __declspec(dllexport) INT_PTR
    __stdcall HoldFolder(const wchar_t* folder, wchar_t* error, int size) {
    auto held = installer::holdFolder(folder, true);
    std::vector<std::wstring> made;
    if (held.Error.empty() && !held.Folder) {
        held.Error = installer::makeFolders(folder, [&](const std::wstring& path) {
            made.push_back(path);
            return true;
        });
        if (held.Error.empty()) held = installer::holdFolder(folder, true);
        if (held.Error.empty() && !held.Folder)
            held.Error = std::wstring(folder) + L" is not there";
    }
    if (!held.Error.empty()) {
        for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW(it->c_str());
        give(error, size, held.Error.substr(0, static_cast<std::size_t>(size - 1)));
        return 0;
    }
    return reinterpret_cast<INT_PTR>(held.Folder.release());
}

// The browsers' entries in step with ORIGINS (comma-separated, as CheckSwitches gives them;
// empty: the setup's own withdrawn), as the MSI package brings them: the same record, numbering
// and Firefox hosts. A change that fails puts back what this call changed. 0: done; otherwise
// ERROR (SIZE characters) receives what could not be changed.
extern "C" __declspec(dllexport) int __stdcall SyncBrowserPolicy(const wchar_t* origins,
                                                                 wchar_t* error, int size) {
    constexpr wchar_t journalKey[] = L"SOFTWARE\\Korrin Client\\Setup Rollback";
    auto checked = installer::checkSettings(installer::utf8(origins), "", "");
    std::wstring failed = installer::wide(checked.Error);
    if (failed.empty()) {
        installer::Journal journal(journalKey);
        if (!installer::syncBrowserPolicy(journal, checked.Value.Origins)) {
            for (const auto& what : journal.failures())
                failed += (failed.empty() ? L"" : L", ") + what;
            if (failed.empty()) failed = L"the browsers' policies";
            installer::Journal::undo(journalKey);
        } else {
            installer::Journal::forget(journalKey);
        }
        installer::removeEmptyKey(L"SOFTWARE\\Korrin Client");
    }
    if (failed.empty()) return 0;
    give(error, size, failed.substr(0, static_cast<std::size_t>(size - 1)));
    return 1;
}

// 1 when a copy of PROGRAM, this installation's korrin-client.exe, runs in this session.
extern "C" __declspec(dllexport) int __stdcall IsRunning(const wchar_t* program) {
    return installer::isRunning(program) ? 1 : 0;
}

// Closes each running copy of PROGRAM, and only those: its window first, as the user would, then
// by force. How many it had to end so.
extern "C" __declspec(dllexport) int __stdcall CloseRunning(const wchar_t* program) {
    return installer::closeRunning(program);
}
