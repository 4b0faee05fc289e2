#include <malloc.h>
#include <openssl/crypto.h>
#include <windows.h>

#include <atomic>

#include "heap.h"

namespace connections {

// One heap for every thread: nothing to bound.
void boundHeap() {}

// What the ending thread holds of OpenSSL goes with it: statically linked, OpenSSL is never
// told that a thread ended, and each connection thread that called the printer would leave its
// random generators and error state behind. Then one compaction at a time of the C runtime's
// heap and the process's, for the same reason as on Linux: a burst's threads end together.
void giveBackHeap() {
    OPENSSL_thread_stop();
    static std::atomic<int> uncompacted{0};  // ends not yet followed by a compaction
    if (uncompacted++ > 0) return;
    int seen = 1;
    do {
        _heapmin();
        HeapCompact(GetProcessHeap(), 0);
    } while (!uncompacted.compare_exchange_strong(seen, 0));
}

}  // namespace connections
