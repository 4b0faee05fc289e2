#include <malloc.h>

#include <atomic>

#include "heap.h"

namespace server {
namespace {

// How many ends of connection threads are yet to be followed by a trim.
std::atomic<int> untrimmed{0};

}  // namespace

// glibc gives threads up to eight heaps a core, each keeping what its peak used: 200
// connections at once cost a third more on 16 cores than on 4, and more again after a burst
// of uploads. A connection thread spends its time waiting on sockets, not allocating, so two
// heaps serve them all.
void BoundHeap() { mallopt(M_ARENA_MAX, 2); }

// One trim at a time: a burst's threads end together, and each trim walks the whole heap. A
// thread that ends while one runs has it run once more, so the last end is always followed
// by a trim.
void GiveBackHeap() {
    if (untrimmed++ > 0) return;
    int seen = 1;
    do {
        malloc_trim(0);
    } while (!untrimmed.compare_exchange_strong(seen, 0));
}

}  // namespace server
