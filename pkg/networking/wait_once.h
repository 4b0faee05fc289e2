#pragma once

#include <chrono>

#include "socket.h"

namespace networking {

enum class Waited { Ready, Later, Woken };

// One wait of the system's (its file per platform): Later when within ran out, or a signal
// came, first. within: -1 for no end. waker: where set, ends a wait for reading.
Waited waitOnce(NativeSocket socket, Readiness ready, std::chrono::milliseconds within,
                Waker* waker);

}  // namespace networking
