// The origin list as Group Policy writes it (KorrinClient.admx): string values named 1, 2, …
// under a key of their own, as the browsers' URL-list policies are.
#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>

#include "origin_policy.h"

namespace server {
namespace {

constexpr wchar_t Key[] = L"SOFTWARE\\Policies\\Korrin Client\\AllowedOrigins";

std::string utf8(const wchar_t* wide, int length) {
    if (length <= 0) return "";
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), size, nullptr, nullptr);
    return text;
}

}  // namespace

std::optional<OriginPolicy> readOriginPolicy() {
    OriginPolicy policy{"HKLM\\SOFTWARE\\Policies\\Korrin Client\\AllowedOrigins", {}, {}};
    HKEY opened;
    // The 64-bit view where there is one: the policies of a 64-bit Windows, read by a 32-bit
    // program.
    auto result =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, Key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened);
    if (result == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (result != ERROR_SUCCESS) {
        policy.Unreadable.push_back("cannot be read: error " + std::to_string(result));
        return policy;
    }
    std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> key(opened, RegCloseKey);
    for (DWORD index = 0;; ++index) {
        // A value name is at most 16,383 characters; an origin is far shorter than 4,096.
        wchar_t name[16384];
        wchar_t data[4096];
        DWORD nameLength = 16384, type = 0, size = sizeof data;
        result = RegEnumValueW(key.get(), index, name, &nameLength, nullptr, &type,
                               reinterpret_cast<BYTE*>(data), &size);
        if (result == ERROR_NO_MORE_ITEMS) break;
        // Longer than any origin, or not to be read: an entry that names none.
        if (result != ERROR_SUCCESS) {
            policy.Unreadable.push_back("value number " + std::to_string(index + 1) +
                                        " cannot be read: error " + std::to_string(result));
            // Only a value too long leaves the next ones readable.
            if (result == ERROR_MORE_DATA) continue;
            break;
        }
        if (type != REG_SZ) {
            policy.Unreadable.push_back("value " + utf8(name, static_cast<int>(nameLength)) +
                                        " is not a string");
            continue;
        }
        // The stored text need not end with a zero.
        int length = static_cast<int>(size / sizeof(wchar_t));
        while (length > 0 && data[length - 1] == L'\0') --length;
        policy.Values.emplace_back(utf8(name, static_cast<int>(nameLength)), utf8(data, length));
    }
    if (policy.Values.empty() && policy.Unreadable.empty()) return std::nullopt;
    return policy;
}

}  // namespace server
