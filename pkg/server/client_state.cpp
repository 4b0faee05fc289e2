#include "client_state.h"

#include "logging/logging.h"
#include "version.h"

namespace server {

ClientStatusResponse clientStatus(const networking::InterfaceAddresses& interfaces) {
    ClientStatusResponse record;
    record.ClientVersion = korrin::Version;
    for (const auto& [name, addresses] : interfaces) {
        for (const auto& address : addresses) {
            std::string label = name;
            if (auto network = networking::parseCIDR(address); !network) {
                logging::log("Could not parse IP");
            } else if (network->contains(networking::PrinterNetwork.Address)) {
                label = "Korrin Printer";
                record.PrinterNetworkInterface = static_cast<int>(record.NetworkInterfaces.size());
            }
            record.NetworkInterfaces.push_back(fmt::format("{} - {}", label, address));
        }
    }
    return record;
}

}  // namespace server
