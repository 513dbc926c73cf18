// A one-word lock for data whose owner nearly always finds it free on a cache line of its own and holds it for a few
// stores: a waiter spins, never sleeps in the kernel, and no order of arrival is kept.
#pragma once

#include "foundation/types.h"
#include "os/thread.h"

#include <atomic>

namespace ironfern {

struct SpinFlag {
    std::atomic<u32> busy{0};

    void enter()
    {
        // Tried once with a write; then only read, so waiters do not take the line from the holder on every turn.
        while (busy.exchange(1, std::memory_order_acquire) != 0)
            while (busy.load(std::memory_order_relaxed) != 0)
                spin_pause();
    }
    void leave() { busy.store(0, std::memory_order_release); }
};

} // namespace ironfern
