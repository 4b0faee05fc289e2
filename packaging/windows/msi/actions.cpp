// The MSI package's steps that its tables cannot express, as custom actions (korrin-client.wxs).
// What an administrator set is never the package's to change: the anchor and the origin list
// are files the package does not own. This DLL writes them where none is, or where one still
// holds what the package last wrote (recorded in the registry), and on removal takes back only
// what still holds it. The browsers' policy entries follow the same rule.
#include <windows.h>
// These need windows.h first.
#include <msi.h>
#include <msiquery.h>
#include <tlhelp32.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The 64-bit view where there is one: where 64-bit browsers and the program read policies.
constexpr REGSAM View = KEY_WOW64_64KEY;
constexpr wchar_t Product[] = L"SOFTWARE\\Korrin Client";
// Each file written, as a value: its name, and the bytes written.
constexpr wchar_t FileRecord[] = L"SOFTWARE\\Korrin Client\\Files";
// Each browser policy entry written, as a subkey: Key, Name, Data (as the setup records them).
constexpr wchar_t PolicyRecord[] = L"SOFTWARE\\Korrin Client\\BrowserPolicy";

using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)>;
using Bytes = std::string;

Key open(const std::wstring& path, bool create) {
    HKEY key = nullptr;
    LONG result =
        create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                 KEY_ALL_ACCESS | View, nullptr, &key, nullptr)
               : RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS | View, &key);
    return Key(result == ERROR_SUCCESS ? key : nullptr, RegCloseKey);
}

std::optional<Bytes> readValue(const std::wstring& path, const std::wstring& name) {
    auto key = open(path, false);
    DWORD size = 0;
    if (!key || RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, &size) !=
                    ERROR_SUCCESS) {
        return std::nullopt;
    }
    Bytes data(size, '\0');
    if (RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr,
                         reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    data.resize(size);
    return data;
}

bool writeValue(const std::wstring& path, const std::wstring& name, DWORD type, const Bytes& data) {
    auto key = open(path, true);
    return key && RegSetValueExW(key.get(), name.c_str(), 0, type,
                                 reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

Bytes utf8(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    Bytes bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    return bytes;
}

Bytes asRegistryString(const std::wstring& text) {
    const char* bytes = reinterpret_cast<const char*>(text.c_str());
    return Bytes(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
}

std::optional<std::wstring> readString(const std::wstring& path, const std::wstring& name) {
    auto data = readValue(path, name);
    if (!data) return std::nullopt;
    std::wstring text(reinterpret_cast<const wchar_t*>(data->data()), data->size() / 2);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

bool writeString(const std::wstring& path, const std::wstring& name, const std::wstring& text) {
    return writeValue(path, name, REG_SZ, asRegistryString(text));
}

// Removes the key at PATH when nothing is left in it.
void removeIfEmpty(const std::wstring& path) {
    auto key = open(path, false);
    DWORD subkeys = 1, values = 1;
    if (key &&
        RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        subkeys == 0 && values == 0) {
        key.reset();
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), View, 0);
    }
}

using Handle = std::unique_ptr<void, decltype(&CloseHandle)>;

Handle openFile(const std::wstring& path, DWORD access, DWORD disposition) {
    HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    return Handle(file == INVALID_HANDLE_VALUE ? nullptr : file, CloseHandle);
}

std::optional<Bytes> readFile(const std::wstring& path) {
    auto file = openFile(path, GENERIC_READ, OPEN_EXISTING);
    LARGE_INTEGER size;
    if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart > (1 << 24)) {
        return std::nullopt;
    }
    Bytes bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) {
        return std::nullopt;
    }
    bytes.resize(read);
    return bytes;
}

bool writeFile(const std::wstring& path, const Bytes& bytes) {
    auto file = openFile(path, GENERIC_WRITE, CREATE_ALWAYS);
    DWORD written = 0;
    return file &&
           WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
           written == bytes.size();
}

void log(MSIHANDLE install, const std::wstring& text) {
    PMSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 0, (L"Korrin Client: " + text).c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

// A deferred action's CustomActionData, its fields separated by '|' (no path or origin holds one).
std::vector<std::wstring> actionData(MSIHANDLE install) {
    DWORD size = 0;
    wchar_t none[1] = L"";
    MsiGetPropertyW(install, L"CustomActionData", none, &size);
    std::wstring data(size + 1, L'\0');
    size += 1;
    MsiGetPropertyW(install, L"CustomActionData", data.data(), &size);
    data.resize(size);
    std::vector<std::wstring> fields(1);
    for (wchar_t c : data) {
        if (c == L'|') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// The comma-separated origins of ORIGINS=, spaces around them dropped.
std::vector<std::wstring> origins(const std::wstring& list) {
    std::vector<std::wstring> result;
    std::size_t begin = 0;
    while (begin <= list.size()) {
        auto end = list.find(L',', begin);
        if (end == std::wstring::npos) end = list.size();
        auto item = list.substr(begin, end - begin);
        auto first = item.find_first_not_of(L" \t");
        if (first != std::wstring::npos) {
            result.push_back(item.substr(first, item.find_last_not_of(L" \t") - first + 1));
        }
        begin = end + 1;
    }
    return result;
}

// Writes BYTES to FOLDER\NAME unless the file there is the administrator's: one that exists and
// differs from what the package last wrote. False when the write failed.
bool place(MSIHANDLE install, const std::wstring& folder, const std::wstring& name,
           const Bytes& bytes) {
    auto path = folder + name;
    auto current = readFile(path);
    auto written = readValue(FileRecord, name);
    if (current && current != written) {
        log(install, name + L" was changed or placed by an administrator: kept");
        return true;
    }
    if (current == bytes) return true;
    if (!writeFile(path, bytes) || !writeValue(FileRecord, name, REG_BINARY, bytes)) {
        log(install, L"could not write " + path);
        return false;
    }
    return true;
}

void withdraw(const std::wstring& folder, const std::wstring& name) {
    auto written = readValue(FileRecord, name);
    if (written && readFile(folder + name) == written) DeleteFileW((folder + name).c_str());
    if (auto key = open(FileRecord, false)) RegDeleteValueW(key.get(), name.c_str());
}

// Adds ENTRY to the list policy at KEY (values named 1, 2, …) unless it is listed already, by
// an administrator or an earlier installation, under the first free number; records it.
bool addPolicyEntry(const std::wstring& key, const std::wstring& entry) {
    int number = 1;
    for (;; ++number) {
        auto listed = readString(key, std::to_wstring(number));
        if (!listed) break;
        if (*listed == entry) return true;
    }
    int record = 0;
    while (readString(std::wstring(PolicyRecord) + L"\\" + std::to_wstring(record), L"Key")) {
        ++record;
    }
    auto at = std::wstring(PolicyRecord) + L"\\" + std::to_wstring(record);
    return writeString(key, std::to_wstring(number), entry) && writeString(at, L"Key", key) &&
           writeString(at, L"Name", std::to_wstring(number)) && writeString(at, L"Data", entry);
}

// Firefox lists host names: the origin without its scheme and port.
std::wstring hostOf(const std::wstring& origin) {
    auto begin = origin.find(L"://");
    if (begin == std::wstring::npos) return L"";
    begin += 3;
    if (begin < origin.size() && origin[begin] == L'[') {
        return origin.substr(begin, origin.find(L']', begin) + 1 - begin);
    }
    return origin.substr(begin, origin.find_first_of(L":/", begin) - begin);
}

bool addBrowserPolicy(const std::wstring& origin) {
    // Chrome and Edge 146 and later read the loopback-only policy, 139 to 145 the other.
    bool written = true;
    for (const wchar_t* browser : {L"Google\\Chrome", L"Microsoft\\Edge"}) {
        for (const wchar_t* policy :
             {L"LoopbackNetworkAllowedForUrls", L"LocalNetworkAccessAllowedForUrls"}) {
            written &= addPolicyEntry(
                std::wstring(L"SOFTWARE\\Policies\\") + browser + L"\\" + policy, origin);
        }
    }
    auto host = hostOf(origin);
    if (!host.empty()) {
        written &= addPolicyEntry(
            L"SOFTWARE\\Policies\\Mozilla\\Firefox\\LocalNetworkAccess\\SkipDomains", host);
    }
    return written;
}

// Removes each recorded policy entry that still holds what was written.
void withdrawBrowserPolicy() {
    for (int record = 0;; ++record) {
        auto at = std::wstring(PolicyRecord) + L"\\" + std::to_wstring(record);
        auto key = readString(at, L"Key");
        if (!key) break;
        auto name = readString(at, L"Name").value_or(L"");
        auto data = readString(at, L"Data");
        if (!name.empty() && data && readString(*key, name) == data) {
            if (auto policy = open(*key, false)) RegDeleteValueW(policy.get(), name.c_str());
            removeIfEmpty(*key);
        }
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, at.c_str(), View, 0);
    }
    removeIfEmpty(PolicyRecord);
}

}  // namespace

// Data: INSTALLFOLDER|ORIGINS|BROWSERPOLICY. Puts the shipped anchor and the origin list in
// place and adds the origins to the browsers' policies.
extern "C" __declspec(dllexport) UINT __stdcall ApplySettings(MSIHANDLE install) {
    auto data = actionData(install);
    data.resize(3);
    const auto& folder = data[0];
    bool done = true;
    if (auto anchor = readFile(folder + L"printer-ca.pem.shipped")) {
        done &= place(install, folder, L"printer-ca.pem", *anchor);
    }
    auto listed = origins(data[1]);
    if (!listed.empty()) {
        std::wstring text = L"# The web origins that may call Korrin Client (MSI ORIGINS=).\r\n";
        for (const auto& origin : listed) text += origin + L"\r\n";
        done &= place(install, folder, L"allowed-origins.txt", utf8(text));
        if (data[2] != L"0") {
            for (const auto& origin : listed) done &= addBrowserPolicy(origin);
        }
    }
    return done ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

// Data: INSTALLFOLDER. Takes back what ApplySettings wrote and nobody changed since.
extern "C" __declspec(dllexport) UINT __stdcall WithdrawSettings(MSIHANDLE install) {
    auto folder = actionData(install).front();
    withdraw(folder, L"printer-ca.pem");
    withdraw(folder, L"allowed-origins.txt");
    removeIfEmpty(FileRecord);
    withdrawBrowserPolicy();
    removeIfEmpty(Product);
    return ERROR_SUCCESS;
}

// Ends a running Korrin Client so that its file can be replaced or removed, as the setup does:
// its window closed first, as the user would, then any copy left (other sessions) ended.
extern "C" __declspec(dllexport) UINT __stdcall CloseRunning(MSIHANDLE) {
    if (HWND window = FindWindowW(L"KorrinClientInstance", nullptr)) {
        DWORD_PTR ignored;
        SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
        for (int i = 0; i < 20 && FindWindowW(L"KorrinClientInstance", nullptr); ++i) Sleep(250);
    }
    HANDLE taken = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (taken == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
    Handle snapshot(taken, CloseHandle);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (lstrcmpiW(entry.szExeFile, L"korrin-client.exe") != 0) continue;
        Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID),
                       CloseHandle);
        if (process && TerminateProcess(process.get(), 1)) {
            WaitForSingleObject(process.get(), 5000);
        }
    }
    return ERROR_SUCCESS;
}
