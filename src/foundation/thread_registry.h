// The registry of the engine's threads: every thread the engine starts goes through create_thread, which names it
// (the kernel keeps 15 bytes; the registry keeps the whole name), remembers it so it can be joined, and forgets it
// when its entry returns. The thread that builds the registry is registered under the given name ("main").
// Records and names come from the allocator passed in (the engine's "thread" proxy), which must be locked: threads
// free their own records. Every function may be called from any thread (the list is guarded by one lock); a
// refused thread creation is logged under "ThreadRegistry" and answered with thread id 0.
//
//     u32 id = registry.create_thread("resource_loader", loader_main, this, THREAD_PRIORITY_NORMAL, 0);
//     if (id == 0) { /* no thread: fatal for the loader, fewer workers for the pool */ }
//     ...  registry.join(id);   // any thread, any number of times, also after the thread ended
#pragma once

#include "foundation/array.h"
#include "os/critical_section.h"
#include "os/thread.h"

namespace ironfern {

using ThreadEntry = void (*)(void *context);

struct ThreadRecord;

class ThreadRegistry {
public:
    // Registers the calling thread under name.
    ThreadRegistry(Allocator &thread_allocator, const char *name);
    // Every thread it started must have ended (checked); the calling thread's record is freed.
    ~ThreadRegistry();
    ThreadRegistry(const ThreadRegistry &) = delete;
    ThreadRegistry &operator=(const ThreadRegistry &) = delete;

    // Starts entry(context) on a thread named name; priority on the THREAD_PRIORITY_ scale, stack_size 0 for the
    // default. Returns the thread's id, or 0 (logged, nothing registered) when the system refuses the thread.
    u32 create_thread(const char *name, ThreadEntry entry, void *context, i32 priority, u32 stack_size);
    // Returns when the thread has ended; at once for an id without a record (unknown, or already ended).
    void join(u32 thread_id);
    bool is_registered(u32 thread_id);
    // The record's name, or "" without a record. Points into the record: valid while the thread runs.
    const char *thread_name(u32 thread_id);
    const char *thread_name_by_hash(u32 id_hash);
    // Names an already running thread (not started here) and lists it; it cannot be joined through the registry.
    void register_thread(u32 thread_id, const char *name);
    // Once per frame on the main thread. Debuggers on Linux read thread names from the kernel, which has them from
    // each thread's start, so there is nothing to announce to a debugger that attaches later.
    void announce_names() {}

    u32 record_count();
    // True when thread_id is the thread that built the registry.
    bool is_first_thread(u32 thread_id);

private:
    static void start_routine(void *argument);
    static void finish_routine(void *argument);
    ThreadRecord *make_record(u32 thread_id, const char *name, ThreadEntry entry, void *context);
    void free_record(ThreadRecord *record);
    void remove_record(ThreadRecord *record);

    Allocator *m_allocator;
    Array<ThreadRecord *> m_records;
    CriticalSection m_lock;
};

// MurmurHash2 (seed 0) of the id's 4 bytes: the key of thread_name_by_hash.
u32 thread_id_hash(u32 thread_id);

// The process-wide registry (null before the Application builds it and after it is gone). Set it from the main
// thread while no other thread uses it.
void set_thread_registry(ThreadRegistry *registry);
ThreadRegistry *thread_registry();
// The calling thread's name through the process-wide registry; "" without a registry or record.
const char *current_thread_name();
// True on the thread that built the process-wide registry; without a registry, default_answer.
bool is_main_thread(bool default_answer);

// Names a thread for debuggers and the kernel; thread_id 0xffffffff means the calling thread. Never fails loudly.
void set_thread_name(u32 thread_id, const char *name);

} // namespace ironfern
