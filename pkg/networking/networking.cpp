#include "networking.h"

#include <algorithm>

namespace networking {
namespace {

// The value of a number as an address writes it: one to three digits, no leading zero, at most
// max; nothing otherwise.
std::optional<unsigned> number(std::string_view digits, unsigned max) {
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char digit : digits) {
        if (digit < '0' || digit > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

// The length of the dotted address of octets octets that text starts with, 0 if none: each
// octet as long as it can be while the rest still follows, as a search in free text backtracks.
std::size_t dottedAt(std::string_view text, int octets) {
    for (std::size_t length = std::min<std::size_t>(3, text.size()); length > 0; --length) {
        if (!number(text.substr(0, length), 255)) continue;
        if (octets == 1) return length;
        if (length < text.size() && text[length] == '.') {
            if (auto rest = dottedAt(text.substr(length + 1), octets - 1)) return length + 1 + rest;
        }
    }
    return 0;
}

// The digits that text starts with, taken off it.
std::string_view takeDigits(std::string_view& text) {
    std::size_t count = 0;
    while (count < text.size() && text[count] >= '0' && text[count] <= '9') ++count;
    auto digits = text.substr(0, count);
    text.remove_prefix(count);
    return digits;
}

}  // namespace

std::string findIPv4(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (auto length = dottedAt(text.substr(at), 4)) return std::string(text.substr(at, length));
    }
    return "";
}

std::optional<IPv4Network> parseCIDR(std::string_view text) {
    IPv4Network network;
    for (int i = 0; i < 4; ++i) {
        auto octet = number(takeDigits(text), 255);
        if (!octet || text.empty() || text[0] != (i < 3 ? '.' : '/')) return std::nullopt;
        network.Address = network.Address << 8 | *octet;
        text.remove_prefix(1);
    }
    auto prefix = number(takeDigits(text), 32);
    if (!prefix || !text.empty()) return std::nullopt;
    network.PrefixLength = static_cast<int>(*prefix);
    return network;
}

InterfaceAddresses selectInterfaces(const std::optional<std::vector<RawInterface>>& raw) {
    InterfaceAddresses selected;
    if (!raw) return selected;
    for (const auto& listed : *raw) {
        if (!listed.Addresses) continue;
        std::vector<std::string> addresses;
        for (const auto& address : *listed.Addresses) {
            if (!findIPv4(address).empty()) addresses.push_back(address);
        }
        if (addresses.empty()) continue;
        auto& list = selected[listed.Name];
        list.insert(list.end(), addresses.begin(), addresses.end());
    }
    return selected;
}

InterfaceAddresses GetValidInterfaces() { return selectInterfaces(enumerateInterfaces()); }

}  // namespace networking
