#pragma once

#include "bridge.h"
#include "fake_printer/fake_printer.h"

namespace support {

// A fake printer with an intermediate in its chain, and a bridge that trusts its root.
struct Rig {
    Rig() : printer(pki().Leaf, pki().Intermediate.Certificate) {
        server::Server config;
        config.Printer = printer.endpoint(pki().Root.Certificate);
        bridge = startBridge(config);
    }
    FakePrinter printer;
    Bridge bridge;
};

}  // namespace support
