#include <malloc.h>

#include <atomic>

#include "heap.h"

namespace connections {

// glibc gives threads up to eight heaps a core, and each keeps what its busiest moment used:
// 200 calls at once peaked 30 MiB over idle, and 50 uploads at once left 14-15 MiB behind.
// A connection thread spends its time waiting on sockets, not allocating, so two heaps serve
// them all.
void boundHeap() { mallopt(M_ARENA_MAX, 2); }

// One trim at a time: a burst's threads end together, and each trim walks the whole heap. A
// thread that ends while one runs has it run once more, so the last end is always followed
// by a trim.
void giveBackHeap() {
    static std::atomic<int> untrimmed{0};  // ends not yet followed by a trim
    if (untrimmed++ > 0) return;
    int seen = 1;
    do {
        malloc_trim(0);
    } while (!untrimmed.compare_exchange_strong(seen, 0));
}

}  // namespace connections
