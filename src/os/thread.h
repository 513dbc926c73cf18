// Operating-system threads: start, wait for the end, ids, names, priorities and the processor count.
// A started thread is detached; its end is kept in a "done" latch reached through a ThreadHandle, so any number of
// threads may wait for it, any number of times, also long after it ended (a handle of an ended thread answers at
// once). The latch opens after the thread's thread_local objects were destroyed and its exit hooks
// (os/thread_exit.h) ran, so a waiter sees all of the thread's clean-up. Handles are never closed; a handle
// that was never valid waits for nothing.
// Every function may be called from any thread. start_thread reports a refusal by the system as thread id 0 with
// the system's error number; nothing here logs (the caller names the thread in its message).
#pragma once

#include <cstdint>

namespace ironfern {

struct ThreadHandle {
    std::uint64_t value;
    friend bool operator==(ThreadHandle, ThreadHandle) = default;
};

inline constexpr ThreadHandle INVALID_THREAD_HANDLE{~std::uint64_t(0)};

// Priorities on the Windows scale the engine uses. On Linux they become nice values (5 per step); a priority above
// normal needs a privilege most users lack, and without it the thread runs at normal priority.
inline constexpr std::int32_t THREAD_PRIORITY_IDLE = -15;
inline constexpr std::int32_t THREAD_PRIORITY_LOWEST = -2;
inline constexpr std::int32_t THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr std::int32_t THREAD_PRIORITY_NORMAL = 0;
inline constexpr std::int32_t THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr std::int32_t THREAD_PRIORITY_HIGHEST = 2;
inline constexpr std::int32_t THREAD_PRIORITY_TIME_CRITICAL = 15;

// The kernel keeps this many bytes of a thread name (the rest is cut at a UTF-8 character boundary).
inline constexpr std::uint32_t SYSTEM_THREAD_NAME_LIMIT = 15;

using ThreadRoutine = void (*)(void *argument);

struct StartedThread {
    ThreadHandle handle;     // INVALID_THREAD_HANDLE on failure
    std::uint32_t thread_id; // the kernel's id of the new thread; 0 on failure
    int error;               // 0, or the system's error number (EAGAIN: no more threads; EINVAL: bad stack size)
};

// Starts routine(argument) on a new thread and returns once the thread has its id (routine may already run).
// finish(argument), when not null, runs last on the thread: after routine, after the thread's thread_local
// objects were destroyed and its other exit hooks ran, right before the latch opens (it must not use thread_local
// objects with destructors).
// stack_size 0 keeps the system's default; others are raised to the system's minimum, then the static thread-local
// storage that Linux keeps on the stack is added and the sum rounded up to the page size.
StartedThread start_thread(ThreadRoutine routine, ThreadRoutine finish, void *argument, std::int32_t priority,
                           std::uint32_t stack_size);

// For tests: the next count calls of start_thread are refused as the system refuses a thread it has no room for
// (EAGAIN). 0 ends the refusals.
void refuse_thread_starts(std::uint32_t count);

// Returns once the thread has ended; at once for a thread that ended before, and for INVALID_THREAD_HANDLE.
void wait_thread(ThreadHandle handle);
// True while the thread runs (false once its latch opened).
bool thread_running(ThreadHandle handle);

// The kernel's id of the calling thread (never 0). Ids are reused by the kernel after threads end.
std::uint32_t current_thread_id();

// Sets the name shown by debuggers, `ps` and /proc/self/task/<id>/comm. The calling thread, or another thread of
// this process by id; false when the thread does not exist (any more).
bool set_current_thread_name(const char *name);
bool set_thread_name_by_id(std::uint32_t thread_id, const char *name);

// The processors this process may run on (its affinity mask), at least 1.
std::uint32_t processor_count();

// Spin-wait hint for loops that poll shared state.
void spin_pause();
// One step of a polling loop: a spin-wait hint, and every 64th step a yield of the processor, so that a thread the
// poller waits for can run when both share a processor (more threads than processors). Never sleeps.
void spin_wait_step(std::uint32_t &steps);
// Gives the processor to another thread that is ready to run on it, if any; returns at once otherwise.
void yield_processor();

} // namespace ironfern
