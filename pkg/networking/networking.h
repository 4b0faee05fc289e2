#pragma once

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

}  // namespace networking
