#pragma once

namespace connections {

// Lets the process hold as many connections as the system allows it, not only the default.
void raiseDescriptorLimit();

}  // namespace connections
