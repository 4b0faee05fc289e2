#include "descriptors.h"

namespace connections {

// Windows sockets count against no per-process descriptor limit.
void raiseDescriptorLimit() {}

}  // namespace connections
