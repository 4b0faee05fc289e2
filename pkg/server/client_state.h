#pragma once

#include "json.h"
#include "networking/networking.h"

namespace server {

// The client-state record for the given interfaces.
ClientStatusResponse clientStatus(const networking::InterfaceAddresses& interfaces);

}  // namespace server
