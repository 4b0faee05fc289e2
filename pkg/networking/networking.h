#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace networking {

// Interface name to the texts of its IPv4-bearing addresses ("192.168.1.20/24", or a bare
// address for one that the system gives without prefix).
using InterfaceAddresses = std::map<std::string, std::vector<std::string>>;

// How interface discovery is reached, so callers can be given another enumeration.
using Discovery = std::function<InterfaceAddresses()>;

// One interface as the operating system lists it; no addresses when their query failed.
struct RawInterface {
    std::string Name;
    std::optional<std::vector<std::string>> Addresses;
};

InterfaceAddresses GetValidInterfaces();

// The operating system's interfaces in its order; nothing when the enumeration fails.
std::optional<std::vector<RawInterface>> enumerateInterfaces();

// Keeps the interfaces with at least one IPv4-bearing address, and only those addresses.
InterfaceAddresses selectInterfaces(const std::optional<std::vector<RawInterface>>& raw);

// The leftmost IPv4 address written in text, or the empty text.
std::string findIPv4(std::string_view text);

// An IPv4 address with the length of its network's prefix.
struct IPv4Network {
    std::uint32_t Address = 0;
    int PrefixLength = 0;

    bool contains(std::uint32_t address) const {
        std::uint32_t mask = PrefixLength == 0 ? 0 : ~std::uint32_t(0) << (32 - PrefixLength);
        return (address & mask) == (Address & mask);
    }
};

// The network the printer is on, 10.42.0.0/24.
inline constexpr IPv4Network PrinterNetwork{10u << 24 | 42u << 16, 24};

// An address with its prefix length ("10.42.0.23/24"), strictly written: no leading zeros,
// nothing before or after; nothing otherwise.
std::optional<IPv4Network> parseCIDR(std::string_view text);

}  // namespace networking
