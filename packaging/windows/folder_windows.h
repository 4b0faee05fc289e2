#pragma once

// The install folder, checked where Windows keeps it and held open so that it stays the folder
// that was checked: opened without sharing deletion, it cannot be renamed, removed or replaced
// by a link, nor can a folder above it be renamed, while the handle is held.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace installer {

using Handle = std::unique_ptr<void, decltype(&CloseHandle)>;

struct HeldFolder {
    Handle Folder{nullptr, CloseHandle};  // null where the folder does not exist (yet)
    std::wstring Error;                   // empty: accepted; otherwise why not, naming it
};

// FOLDER (with its closing backslash or not), refused when it is or holds a link or another
// reparse point, or is reached through one; with SECURITY, also when anyone but an
// administrator could change it (installer::checkFolderSecurity).
HeldFolder holdFolder(const std::wstring& folder, bool security);

// The folder that holds PATH, held as holdFolder holds it, while a file there is written or
// removed; null, with the error in ERROR, when it does not lead where PATH says.
Handle holdParent(const std::wstring& path, std::wstring& error);

// Makes each folder on the way to FOLDER that is not there yet, the outermost first, with
// permissions of its own that inherit nothing from above: SYSTEM and Administrators may change
// it, Users read it. MADE is told of each right after it is made (false: stop). A folder that
// someone made first is left as it is: the check that counts is holdFolder's, after this. Empty
// on success; otherwise why not, naming the folder.
std::wstring makeFolders(const std::wstring& folder,
                         const std::function<bool(const std::wstring&)>& made);

}  // namespace installer
