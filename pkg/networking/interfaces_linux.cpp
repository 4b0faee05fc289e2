#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <memory>

#include "networking.h"

namespace networking {
namespace {

int prefixLength(const unsigned char* mask, std::size_t size) {
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) bits += std::popcount(mask[i]);
    return bits;
}

// "address/prefix" for an IPv4 or IPv6 entry, nothing for other families.
std::optional<std::string> addressText(const ifaddrs& entry) {
    if (!entry.ifa_addr) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    int family = entry.ifa_addr->sa_family;
    const void* address = nullptr;
    int prefix = 0;
    if (family == AF_INET) {
        address = &reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr;
        if (entry.ifa_netmask) {
            auto* mask = &reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask)->sin_addr;
            prefix = prefixLength(reinterpret_cast<const unsigned char*>(mask), 4);
        }
    } else if (family == AF_INET6) {
        address = &reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr)->sin6_addr;
        if (entry.ifa_netmask) {
            auto* mask = &reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask)->sin6_addr;
            prefix = prefixLength(reinterpret_cast<const unsigned char*>(mask), 16);
        }
    } else {
        return std::nullopt;
    }
    if (!inet_ntop(family, address, text, sizeof text)) return std::nullopt;
    return std::string(text) + "/" + std::to_string(prefix);
}

}  // namespace

std::optional<std::vector<RawInterface>> enumerateInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);

    // getifaddrs lists one entry per address; gather them under their interface, in the
    // order the interfaces first appear.
    std::vector<RawInterface> interfaces;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        std::string name = entry->ifa_name ? entry->ifa_name : "";
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const RawInterface& known) { return known.Name == name; });
        if (it == interfaces.end()) {
            interfaces.push_back({name, std::vector<std::string>()});
            it = std::prev(interfaces.end());
        }
        if (auto text = addressText(*entry)) it->Addresses->push_back(*text);
    }
    return interfaces;
}

}  // namespace networking
