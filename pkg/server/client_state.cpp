#include "client_state.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "logging/logging.h"
#include "version.h"

namespace server {
namespace {

struct Network {
    std::uint32_t Address = 0;
    int PrefixLength = 0;

    bool Contains(std::uint32_t address) const {
        std::uint32_t mask = PrefixLength == 0 ? 0 : ~std::uint32_t(0) << (32 - PrefixLength);
        return (address & mask) == (Address & mask);
    }
};

// An IPv4 address with prefix length ("10.42.0.23/24"), strictly written.
std::optional<Network> parseCIDR(std::string_view text) {
    auto number = [&](std::string_view& rest, unsigned max) -> std::optional<unsigned> {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        auto length = static_cast<std::size_t>(end - rest.data());
        if (ec != std::errc() || value > max || length > 3 || (length > 1 && rest[0] == '0')) {
            return std::nullopt;
        }
        rest.remove_prefix(length);
        return value;
    };
    Network network;
    for (int i = 0; i < 4; ++i) {
        auto octet = number(text, 255);
        if (!octet || text.empty() || text[0] != (i < 3 ? '.' : '/')) return std::nullopt;
        network.Address = network.Address << 8 | *octet;
        text.remove_prefix(1);
    }
    auto prefix = number(text, 32);
    if (!prefix || !text.empty()) return std::nullopt;
    network.PrefixLength = static_cast<int>(*prefix);
    return network;
}

}  // namespace

ClientStatusResponse clientStatus(const networking::InterfaceAddresses& interfaces) {
    constexpr std::uint32_t printerNetwork = 10u << 24 | 42u << 16;  // 10.42.0.0
    ClientStatusResponse record;
    record.ClientVersion = korrin::Version;
    for (const auto& [name, addresses] : interfaces) {
        for (const auto& address : addresses) {
            std::string label = name;
            if (auto network = parseCIDR(address); !network) {
                logging::Log("Could not parse IP");
            } else if (network->Contains(printerNetwork)) {
                label = "Korrin Printer";
                record.PrinterNetworkInterface = static_cast<int>(record.NetworkInterfaces.size());
            }
            record.NetworkInterfaces.push_back(fmt::format("{} - {}", label, address));
        }
    }
    return record;
}

}  // namespace server
