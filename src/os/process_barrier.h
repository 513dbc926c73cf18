// A memory barrier on every running thread of this process at once (Linux membarrier, private expedited). After
// process_barrier() returns, a store any other thread made before the barrier reached it is visible to the caller,
// and that thread's later loads see the caller's earlier stores. It lets a rarely taken path pay for ordering that a
// hot path then does without: there, a compiler fence between the store and the load suffices. Costly (a signal to
// every core running the process). process_barrier_available() is false where the kernel lacks the command, and in
// ThreadSanitizer builds; callers then keep to their locked path and never call process_barrier(). Any thread.
#pragma once

namespace ironfern {

bool process_barrier_available();
void process_barrier();

} // namespace ironfern
