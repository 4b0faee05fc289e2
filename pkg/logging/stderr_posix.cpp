#include "stderr.h"

namespace logging {

// Standard error is always there.
void connectStderr() {}

}  // namespace logging
