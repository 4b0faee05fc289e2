// The setup's check of its switches (scripts/windows/installer.nsi), the same as the MSI
// package's: a DLL that the setup carries as a temporary file and calls before it changes
// anything. It reads the switches from the setup's own command line, which NSIS would cut at
// its string length.
#include <windows.h>

#include <string>
#include <vector>

#include "folder_windows.h"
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
