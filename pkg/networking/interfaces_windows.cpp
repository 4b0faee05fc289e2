// Interface discovery on Windows, through GetAdaptersAddresses.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // Vista: on-link prefix lengths and inet_ntop
#endif
// The Windows headers only compile in this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <vector>

#include "networking.h"

namespace networking {
namespace {

std::string utf8(const wchar_t* wide) {
    if (!wide || !*wide) return "";
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return "";
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();  // the terminating zero
    return text;
}

std::optional<std::string> addressText(const SOCKET_ADDRESS& address) {
    const sockaddr* socketAddress = address.lpSockaddr;
    if (!socketAddress) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (socketAddress->sa_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(socketAddress)->sin_addr;
    } else if (socketAddress->sa_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(socketAddress)->sin6_addr;
    } else {
        return std::nullopt;
    }
    if (!inet_ntop(socketAddress->sa_family, const_cast<void*>(raw), text, sizeof text)) {
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

std::optional<std::vector<RawInterface>> enumerateInterfaces() {
    constexpr ULONG flags =
        GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_ALL_INTERFACES;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result =
            GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result == ERROR_NO_DATA) return std::vector<RawInterface>();
    if (result != NO_ERROR) return std::nullopt;

    std::vector<RawInterface> interfaces;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        RawInterface found{utf8(adapter->FriendlyName), std::vector<std::string>()};
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            if (auto text = addressText(unicast->Address)) {
                found.Addresses->push_back(*text + "/" +
                                           std::to_string(unicast->OnLinkPrefixLength));
            }
        }
        // Anycast addresses come without a prefix and are listed bare.
        for (auto* anycast = adapter->FirstAnycastAddress; anycast; anycast = anycast->Next) {
            if (auto text = addressText(anycast->Address)) found.Addresses->push_back(*text);
        }
        interfaces.push_back(std::move(found));
    }
    return interfaces;
}

}  // namespace networking
