#pragma once

namespace connections {

// The connection threads' heap, kept to what the connections use, whatever the core count.
// Bounds how many heaps the allocator makes for threads; called before the first connection
// thread starts.
void boundHeap();
// Gives back to the system what the heap holds unused, as a connection thread ends: its
// connections are over, and the memory of a burst is not kept for the next.
void giveBackHeap();

}  // namespace connections
