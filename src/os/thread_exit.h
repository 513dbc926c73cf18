// Work a thread does when it ends, armed without allocating. A thread_local object with a destructor is registered
// with the C library on its first use, and that registration takes memory from the process's malloc: on a thread that
// otherwise never calls malloc (one that only uses the engine's allocators) it would set up a whole malloc arena for a
// few bytes. A hook is plain thread-local data linked into a per-thread list instead, run from a thread-specific key's
// destructor.
// When hooks run: once the thread's start routine has returned (or the thread called pthread_exit), after its
// thread_local objects were destroyed, most recently armed first, each once per arming. A hook armed while hooks run
// (by one of them) runs too. They do not run for the main thread when the process exits, nor for a thread the process
// ends with it. A thread started by start_thread arms its done latch first, so it opens after every other hook ran.
#pragma once

namespace ironfern {

using ThreadExitRoutine = void (*)();

struct ThreadExitHook {
    ThreadExitRoutine routine = nullptr;
    // The list of the thread's armed hooks; null when not armed or last.
    ThreadExitHook *next = nullptr;
    bool armed = false;
};

// hook must be a constinit thread_local of the calling thread with its routine set. Arming an armed hook does
// nothing. Never allocates, unless the system has no thread-specific key left for this process: then the hooks run
// from a thread_local destructor, in the same order.
void arm_thread_exit_hook(ThreadExitHook &hook);

} // namespace ironfern
