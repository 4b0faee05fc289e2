#include <sys/resource.h>

#include "descriptors.h"

namespace connections {

// Every connection is a descriptor, and the usual soft limit (1,024) is reached by a
// thousand idle browser connections; the hard limit is the system's real bound.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace connections
