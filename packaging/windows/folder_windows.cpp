#include "folder_windows.h"

// These need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <functional>
#include <optional>
#include <vector>

#include "settings.h"
#include "text_windows.h"

namespace installer {
namespace {

std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return "";
    auto converted = utf8(text);
    LocalFree(text);
    return converted;
}

// The owner and the permissions of the file object HANDLE, or of PATH where HANDLE is null.
std::optional<Security> securityOf(HANDLE handle, const std::wstring& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    auto what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD result = handle ? GetSecurityInfo(handle, SE_FILE_OBJECT, what, &owner, nullptr, &dacl,
                                            nullptr, &descriptor)
                          : GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, what, &owner,
                                                  nullptr, &dacl, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) return std::nullopt;
    std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, LocalFree);
    Security security{sidText(owner), dacl == nullptr, {}};
    for (DWORD n = 0; dacl && n < dacl->AceCount; ++n) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, n, reinterpret_cast<void**>(&header))) return std::nullopt;
        // The plain and callback forms share the layout: a mask, then the SID.
        bool allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
                      header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
        bool denies = header->AceType == ACCESS_DENIED_ACE_TYPE ||
                      header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE;
        if (!allows && !denies) continue;
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        security.Aces.push_back(
            {sidText(&ace->SidStart), ace->Mask, allows, (header->AceFlags & INHERIT_ONLY_ACE) != 0,
             (header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != 0});
    }
    return security;
}

// The account this code runs as, when it is an administrator's: under impersonation the
// installing user, otherwise the process's.
std::vector<std::string> trustedAccounts() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    Handle held(token, CloseHandle);
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    BOOL member = FALSE;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) ||
        !CheckTokenMembership(nullptr, administrators, &member) || !member) {
        return {};
    }
    BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    if (!GetTokenInformation(token, TokenUser, user, sizeof user, &length)) return {};
    return {sidText(reinterpret_cast<TOKEN_USER*>(user)->User.Sid)};
}

// Opened so that it cannot be renamed or removed while held; the link itself, not where it
// leads, should the name be one.
Handle openFolder(const std::wstring& path) {
    HANDLE folder = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return Handle(folder == INVALID_HANDLE_VALUE ? nullptr : folder, CloseHandle);
}

bool sameText(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Empty when the folder held as FOLDER is what PATH names, with no link on the way.
std::wstring checkWhere(HANDLE folder, const std::wstring& path) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(folder, &information)) return path + L" cannot be read";
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return path + L" is a link or another reparse point";
    }
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return path + L" is not a folder";
    wchar_t expected[MAX_PATH * 4], found[MAX_PATH * 4];
    DWORD size = GetLongPathNameW(path.c_str(), expected, MAX_PATH * 4);
    std::wstring named = size > 0 && size < MAX_PATH * 4 ? expected : path;
    named =
        named.compare(0, 2, L"\\\\") == 0 ? L"\\\\?\\UNC\\" + named.substr(2) : L"\\\\?\\" + named;
    size = GetFinalPathNameByHandleW(folder, found, MAX_PATH * 4, FILE_NAME_NORMALIZED);
    std::wstring final = size > 0 && size < MAX_PATH * 4 ? found : L"";
    while (named.size() > 7 && named.back() == L'\\') named.pop_back();
    while (final.size() > 7 && final.back() == L'\\') final.pop_back();
    if (!sameText(named, final)) {
        return path + L" is reached through a link or another reparse point (it leads to " + final +
               L")";
    }
    return {};
}

// Empty when nothing in FOLDER, or in a folder inside, is a link or another reparse point, and
// CHECK (where given) finds nothing wrong with each; a folder that cannot be listed, or one
// nested too deep to check, is refused.
std::wstring checkInside(const std::wstring& folder,
                         const std::function<std::wstring(const std::wstring&)>& check,
                         int depth = 0) {
    WIN32_FIND_DATAW entry;
    HANDLE found = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                    FindExSearchNameMatch, nullptr, 0);
    if (found == INVALID_HANDLE_VALUE) {
        auto error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES
                   ? L""
                   : folder + L" cannot be listed";
    }
    std::unique_ptr<void, decltype(&FindClose)> held(found, FindClose);
    do {
        std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        auto path = folder + L"\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            return folder + L" holds a link or another reparse point: " + path;
        }
        if (check) {
            if (auto error = check(path); !error.empty()) return error;
        }
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (depth >= 8) return folder + L" holds folders nested too deep to check: " + path;
            if (auto error = checkInside(path, check, depth + 1); !error.empty()) return error;
        }
    } while (FindNextFileW(found, &entry));
    if (GetLastError() != ERROR_NO_MORE_FILES) return folder + L" cannot be listed";
    return {};
}

// The root ("C:\\" or "\\\\server\\share\\"), each folder below it, and FOLDER itself, by their
// full paths; empty when FOLDER names no folder's full path.
std::vector<std::wstring> pathOf(const std::wstring& folder) {
    wchar_t full[MAX_PATH * 4];
    DWORD size = GetFullPathNameW(folder.c_str(), MAX_PATH * 4, full, nullptr);
    std::wstring path = size > 0 && size < MAX_PATH * 4 ? full : L"";
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    std::size_t root = path.size() >= 3 && path[1] == L':' && path[2] == L'\\' ? 3 : 0;
    if (root == 0 && path.compare(0, 2, L"\\\\") == 0) {
        auto share = path.find(L'\\', path.find(L'\\', 2) + 1);
        root = share == std::wstring::npos ? path.size() : share + 1;
    }
    if (root == 0) return {};
    std::vector<std::wstring> names{path.substr(0, root)};
    for (auto at = path.find(L'\\', root);; at = path.find(L'\\', at + 1)) {
        if (at == std::wstring::npos) {
            if (path.size() > root) names.push_back(path);
            break;
        }
        names.push_back(path.substr(0, at));
    }
    return names;
}

}  // namespace

HeldFolder holdFolder(const std::wstring& folder, bool security) {
    HeldFolder held;
    auto names = pathOf(folder);
    if (names.empty()) {
        held.Error = folder + L" is not a folder's full path";
        return held;
    }
    const auto& path = names.back();
    std::vector<PathStep> steps;
    std::wstring deepest;
    bool missing = false;
    for (const auto& step : names) {
        bool last = &step == &names.back();
        missing = missing || GetFileAttributesW(step.c_str()) == INVALID_FILE_ATTRIBUTES;
        if (missing) {
            steps.push_back({utf8(step), false, {}});
            continue;
        }
        deepest = step;
        if (last) {
            held.Folder = openFolder(step);
            if (!held.Folder) {
                held.Error = step + L" cannot be opened";
                return held;
            }
        }
        auto descriptor = securityOf(last ? held.Folder.get() : nullptr, step);
        if (!descriptor) {
            held.Error = L"the permissions of " + step + L" cannot be read";
            return held;
        }
        steps.push_back({utf8(step), true, *descriptor});
    }
    if (deepest.empty()) {
        held.Error = L"no folder on the way to " + folder + L" exists";
        return held;
    }
    Handle opened = held.Folder ? Handle(nullptr, CloseHandle) : openFolder(deepest);
    HANDLE where = held.Folder ? held.Folder.get() : opened.get();
    if (!where) {
        held.Error = deepest + L" cannot be opened";
    } else if (auto error = checkWhere(where, deepest); !error.empty()) {
        held.Error = error;
    } else if (held.Folder && !security) {
        held.Error = checkInside(path, {});
    }
    if (held.Error.empty() && security) {
        auto trusted = trustedAccounts();
        held.Error = wide(checkFolderSecurity(steps, trusted));
        // What is in it already is held to the same rule: a file or folder others may change
        // would let them plant what the installer then writes through.
        auto checkEntry = [&](const std::wstring& entry) -> std::wstring {
            auto descriptor = securityOf(nullptr, entry);
            if (!descriptor) return L"the permissions of " + entry + L" cannot be read";
            auto inside = steps;
            inside.push_back({utf8(entry), true, *descriptor});
            return wide(checkFolderSecurity(inside, trusted));
        };
        if (held.Error.empty() && held.Folder) held.Error = checkInside(path, checkEntry);
    }
    if (!held.Error.empty()) held.Folder.reset();
    return held;
}

Handle holdParent(const std::wstring& path, std::wstring& error) {
    auto parent = path.substr(0, path.find_last_of(L'\\'));
    if (parent.size() == 2 && parent[1] == L':') parent += L'\\';  // "C:" alone is C:'s current
    Handle folder = openFolder(parent);
    error = folder ? checkWhere(folder.get(), parent) : parent + L" cannot be opened";
    if (!error.empty()) folder.reset();
    return folder;
}

std::wstring makeFolders(const std::wstring& folder,
                         const std::function<bool(const std::wstring&)>& made) {
    auto names = pathOf(folder);
    if (names.empty()) return folder + L" is not a folder's full path";
    // SYSTEM and Administrators: full control; Users: read and run; protected (P): nothing of
    // the folder above is inherited, such as what C:\\ passes on to every user.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1,
            &descriptor, nullptr)) {
        return L"the permissions for " + folder + L" cannot be made";
    }
    std::unique_ptr<void, decltype(&LocalFree)> heldDescriptor(descriptor, LocalFree);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    for (std::size_t n = 1; n < names.size(); ++n) {
        if (GetFileAttributesW(names[n].c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        // Made inside a folder held where its path says, so not through a link swapped in.
        std::wstring error;
        auto parent = holdParent(names[n], error);
        if (!parent) return error;
        if (CreateDirectoryW(names[n].c_str(), &attributes)) {
            if (!made(names[n])) return L"what was made cannot be recorded: " + names[n];
        } else if (DWORD failure = GetLastError(); failure != ERROR_ALREADY_EXISTS) {
            return names[n] + L" cannot be made (error " + std::to_wstring(failure) + L")";
        }
        // One made first by someone else stays as it is, for holdFolder to check.
    }
    return {};
}

}  // namespace installer
