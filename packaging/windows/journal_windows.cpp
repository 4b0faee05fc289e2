#include "journal_windows.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "folder_windows.h"

namespace installer {
namespace {

// The 64-bit view where there is one: where 64-bit browsers and the program read policies.
constexpr REGSAM View = KEY_WOW64_64KEY;

using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)>;

Key open(const std::wstring& path, bool create) {
    HKEY key = nullptr;
    LONG result =
        create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                 KEY_ALL_ACCESS | View, nullptr, &key, nullptr)
               : RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS | View, &key);
    return Key(result == ERROR_SUCCESS ? key : nullptr, RegCloseKey);
}

bool put(const std::wstring& key, const std::wstring& name, const Value& value) {
    auto opened = open(key, true);
    return opened && RegSetValueExW(opened.get(), name.c_str(), 0, value.Type,
                                    reinterpret_cast<const BYTE*>(value.Data.data()),
                                    static_cast<DWORD>(value.Data.size())) == ERROR_SUCCESS;
}

bool erase(const std::wstring& key, const std::wstring& name) {
    auto opened = open(key, false);
    if (!opened) return true;
    auto result = RegDeleteValueW(opened.get(), name.c_str());
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

bool isEmpty(const std::wstring& key) {
    auto opened = open(key, false);
    DWORD subkeys = 1, values = 1;
    return opened &&
           RegQueryInfoKeyW(opened.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                            &values, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
           subkeys == 0 && values == 0;
}

Value text(const std::wstring& text) {
    const char* bytes = reinterpret_cast<const char*>(text.c_str());
    return {REG_SZ, Bytes(bytes, bytes + (text.size() + 1) * sizeof(wchar_t))};
}

Value number(DWORD n) { return {REG_DWORD, Bytes(reinterpret_cast<const char*>(&n), sizeof n)}; }

std::optional<DWORD> readNumber(const std::wstring& key, const std::wstring& name) {
    auto value = readValue(key, name);
    if (!value || value->Type != REG_DWORD || value->Data.size() != sizeof(DWORD)) {
        return std::nullopt;
    }
    DWORD n;
    std::memcpy(&n, value->Data.data(), sizeof n);
    return n;
}

// Opened without following a link: null, with the last error set, when the name is one.
Handle openFile(const std::wstring& path, DWORD access, DWORD disposition) {
    HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    Handle handle(file == INVALID_HANDLE_VALUE ? nullptr : file, CloseHandle);
    BY_HANDLE_FILE_INFORMATION information;
    if (handle && (!GetFileInformationByHandle(handle.get(), &information) ||
                   (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
        handle.reset();
        SetLastError(ERROR_CANT_ACCESS_FILE);
    }
    return handle;
}

// Each write and removal happens in a folder held open, checked to be where PATH says.
bool removeFile(const std::wstring& path) {
    std::wstring error;
    auto folder = holdParent(path, error);
    return folder && (DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND);
}

bool overwrite(const std::wstring& path, const Bytes& bytes) {
    std::wstring error;
    auto folder = holdParent(path, error);
    if (!folder) return false;
    // Not CREATE_ALWAYS: the name is opened, checked and only then emptied.
    auto file = openFile(path, GENERIC_WRITE, OPEN_ALWAYS);
    DWORD written = 0;
    return file && SetEndOfFile(file.get()) &&
           WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
           written == bytes.size();
}

std::wstring entry(const std::wstring& journal, int n) {
    return journal + L"\\" + std::to_wstring(n);
}

}  // namespace

std::optional<Value> readValue(const std::wstring& key, const std::wstring& name) {
    auto opened = open(key, false);
    Value value;
    DWORD size = 0;
    if (!opened || RegQueryValueExW(opened.get(), name.c_str(), nullptr, &value.Type, nullptr,
                                    &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.Data.assign(size, '\0');
    if (RegQueryValueExW(opened.get(), name.c_str(), nullptr, &value.Type,
                         reinterpret_cast<BYTE*>(value.Data.data()), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.Data.resize(size);
    return value;
}

std::optional<std::wstring> readString(const std::wstring& key, const std::wstring& name) {
    auto value = readValue(key, name);
    if (!value || (value->Type != REG_SZ && value->Type != REG_EXPAND_SZ)) return std::nullopt;
    std::wstring read(reinterpret_cast<const wchar_t*>(value->Data.data()),
                      value->Data.size() / sizeof(wchar_t));
    while (!read.empty() && read.back() == L'\0') read.pop_back();
    return read;
}

bool keyExists(const std::wstring& key) { return static_cast<bool>(open(key, false)); }

std::vector<std::wstring> numberedValues(const std::wstring& key) {
    std::vector<std::pair<unsigned long, std::wstring>> numbered;
    auto opened = open(key, false);
    wchar_t name[256];
    for (DWORD index = 0; opened; ++index) {
        DWORD size = 256;
        auto result =
            RegEnumValueW(opened.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr);
        // A name too long for a number is none of the list's, and those after it still count.
        if (result == ERROR_MORE_DATA) continue;
        if (result != ERROR_SUCCESS) break;
        std::wstring text(name, size);
        if (!text.empty() && text.size() < 10 && text[0] != L'0' &&
            text.find_first_not_of(L"0123456789") == std::wstring::npos) {
            numbered.emplace_back(std::stoul(text), text);
        }
    }
    std::sort(numbered.begin(), numbered.end());
    std::vector<std::wstring> names;
    for (auto& [number, text] : numbered) names.push_back(text);
    return names;
}

std::optional<Bytes> readFile(const std::wstring& path, bool& refused) {
    refused = false;
    auto file = openFile(path, GENERIC_READ, OPEN_EXISTING);
    if (!file) {
        // Only a file that is not there reads as missing: one that is there but cannot be
        // read may be the administrator's, and is not to be written over.
        DWORD error = GetLastError();
        refused = (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) ||
                  isReparsePoint(path);
        return std::nullopt;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > (1 << 24)) {
        refused = true;
        return std::nullopt;
    }
    Bytes bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) {
        refused = true;
        return std::nullopt;
    }
    bytes.resize(read);
    return bytes;
}

bool isReparsePoint(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

Journal::Journal(std::wstring key) : key_(std::move(key)) {
    forget(key_);
    // The keys the journal itself is kept in, should it make them.
    recordMissingKeys(key_.substr(0, key_.rfind(L'\\')));
}

// Each change is a subkey numbered from 0: Kind ("value", "file", "key" or "folder"), Where, Name,
// Existed, and the Type and Data that were there.
bool Journal::record(const std::wstring& kind, const std::wstring& where, const std::wstring& name,
                     const std::optional<Value>& before) {
    auto at = entry(key_, next_);
    bool recorded = put(at, L"Kind", text(kind)) && put(at, L"Where", text(where)) &&
                    put(at, L"Name", text(name)) && put(at, L"Existed", number(before ? 1 : 0)) &&
                    put(at, L"Type", number(before ? before->Type : REG_NONE)) &&
                    put(at, L"Data", {REG_BINARY, before ? before->Data : Bytes()});
    if (recorded) ++next_;
    return recorded;
}

// Records each key on the way to KEY that is not there yet, the outermost first, as created.
bool Journal::recordMissingKeys(const std::wstring& key) {
    std::vector<std::wstring> missing;
    for (auto path = key; !path.empty() && !keyExists(path);) {
        missing.push_back(path);
        auto slash = path.rfind(L'\\');
        path = slash == std::wstring::npos ? L"" : path.substr(0, slash);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!record(L"key", *it, L"", std::nullopt)) return false;
    }
    return true;
}

bool Journal::failed(const std::wstring& what) {
    failures_.push_back(what);
    return false;
}

bool Journal::setValue(const std::wstring& key, const std::wstring& name, const Value& value) {
    return (recordMissingKeys(key) && record(L"value", key, name, readValue(key, name)) &&
            put(key, name, value)) ||
           failed(L"HKLM\\" + key + L"\\" + name);
}

bool Journal::setString(const std::wstring& key, const std::wstring& name,
                        const std::wstring& text) {
    return setValue(key, name, installer::text(text));
}

bool Journal::deleteValue(const std::wstring& key, const std::wstring& name) {
    auto before = readValue(key, name);
    return !before || (record(L"value", key, name, before) && erase(key, name)) ||
           failed(L"HKLM\\" + key + L"\\" + name);
}

bool Journal::removeIfEmpty(const std::wstring& key) {
    if (!isEmpty(key)) return true;
    return (record(L"key", key, L"", Value{}) &&
            RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), View, 0) == ERROR_SUCCESS) ||
           failed(L"HKLM\\" + key);
}

bool Journal::writeFile(const std::wstring& path, const Bytes& bytes) {
    bool link = false;
    auto before = readFile(path, link);
    return (!link &&
            record(L"file", path, L"",
                   before ? std::optional<Value>(Value{REG_BINARY, *before}) : std::nullopt) &&
            overwrite(path, bytes)) ||
           failed(path);
}

bool Journal::deleteFile(const std::wstring& path) {
    bool link = false;
    auto before = readFile(path, link);
    return (!link && (!before || (record(L"file", path, L"", Value{REG_BINARY, *before}) &&
                                  removeFile(path)))) ||
           failed(path);
}

bool Journal::madeFolder(const std::wstring& folder) {
    return record(L"folder", folder, L"", std::nullopt) || failed(folder);
}

void Journal::undo(const std::wstring& key) {
    struct Change {
        std::wstring Kind, Where, Name;
        std::optional<Value> Before;
    };
    std::vector<Change> changes;
    for (int n = 0; keyExists(entry(key, n)); ++n) {
        auto at = entry(key, n);
        Change change{readString(at, L"Kind").value_or(L""), readString(at, L"Where").value_or(L""),
                      readString(at, L"Name").value_or(L""), std::nullopt};
        if (readNumber(at, L"Existed").value_or(0) == 1) {
            change.Before = Value{readNumber(at, L"Type").value_or(REG_NONE),
                                  readValue(at, L"Data").value_or(Value{}).Data};
        }
        changes.push_back(change);
    }
    // The journal goes first: the keys it lies in may be among those to take back.
    forget(key);
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        const auto& [kind, where, name, before] = *it;
        if (where.empty()) continue;
        if (kind == L"value") {
            before ? put(where, name, *before) : erase(where, name);
        } else if (kind == L"file") {
            before ? overwrite(where, before->Data) : removeFile(where);
        } else if (kind == L"folder") {
            RemoveDirectoryW(where.c_str());
        } else if (kind == L"key") {
            before ? static_cast<void>(open(where, true)) : removeEmptyKey(where);
        }
    }
}

void Journal::forget(const std::wstring& key) {
    for (int n = 0; keyExists(entry(key, n)); ++n) removeEmptyKey(entry(key, n), true);
    removeEmptyKey(key);
}

void removeEmptyKey(const std::wstring& key, bool withValues) {
    if (withValues ? keyExists(key) : isEmpty(key)) {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), View, 0);
    }
}

}  // namespace installer
