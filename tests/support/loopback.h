#pragma once

#include <cstdint>

#include "printer/printer.h"

namespace support {

// A loopback port that nothing listens on.
std::uint16_t closedPort();

// A printer endpoint on loopback where no printer answers, so nothing leaves the machine.
printer::Endpoint noPrinter();

}  // namespace support
