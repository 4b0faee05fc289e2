#include "networking.h"

#include <regex>

namespace networking {

std::string findIPv4(std::string_view text) {
    // Four octet groups joined by literal dots; alternatives are tried left to right.
    static const std::string octet = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";
    static const std::regex ipv4(octet + "\\." + octet + "\\." + octet + "\\." + octet);
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(text.begin(), text.end(), match, ipv4)) return "";
    return match.str();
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
