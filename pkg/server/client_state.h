#pragma once

#include <optional>
#include <string_view>

#include "json.h"
#include "networking/networking.h"

namespace server {

// Whether an interface address ("10.42.0.23/24") lies on the printer's network: its network
// holds 10.42.0.0. Nothing when the address cannot be read.
std::optional<bool> onPrinterNetwork(std::string_view address);

// The client-state record for the given interfaces.
ClientStatusResponse clientStatus(const networking::InterfaceAddresses& interfaces);

}  // namespace server
