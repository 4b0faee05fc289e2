#include "descriptors.h"

namespace server {

// Windows sockets count against no per-process descriptor limit.
void raiseDescriptorLimit() {}

}  // namespace server
