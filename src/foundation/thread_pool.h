// The process's pool of worker threads for small tasks (a function, a data pointer, a name). Producers queue
// batches at the back of one shared queue, or at its front when they must run before everything queued. A thread
// may also keep tasks of its own in a small queue of its own (add_local_task): it runs them first, in their order,
// when it waits, and workers take them only once they have waited there a while, so that a thread that queues work
// and waits for it at once pays no hand-over. There is no task object to wait on: a task signals its own
// completion (a done flag, a counter), and a thread that waits runs queued tasks itself instead of sleeping
// (wait_for, run_until, or run_one_task in the caller's own loop).
// The pool is itself the locked proxy allocator "thread_pool" over the backing given; its queues and worker records
// come from it. Workers are created through the ThreadRegistry; a refused worker leaves the pool with fewer (logged
// by the registry), and with 0 workers tasks run only on threads that wait. Idle workers poll the queues for
// WORKER_POLL_MICROSECONDS (yielding the processor after WORKER_SPIN_MICROSECONDS), then sleep on a semaphore. Any
// thread may queue or wait; only the owner destroys the pool, which joins the workers and drops tasks still queued.
// Lock order: a caller's lock (the job manager's), then the pool's; tasks run outside the pool's locks.
#pragma once

#include "foundation/proxy_allocator.h"
#include "foundation/ring_queue.h"
#include "os/semaphore.h"

#include <atomic>

namespace ironfern {

class Event;
class ThreadRegistry;

struct ThreadPoolTask {
    void (*function)(void *data);
    void *data;
    const char *name; // for diagnostics; the pool does not read it
};

struct ThreadPoolWorker;
struct ThreadPoolLocalQueue;

class ThreadPool : public ProxyAllocator {
public:
    // max(0, processors - 2): the main and render threads keep a processor each.
    static u32 default_worker_count();

    // user_value is kept in every worker record for the owner; the pool never reads it. Resets the thread index
    // counter (thread_context.h); each worker takes an index as it starts.
    ThreadPool(Allocator &backing, u32 worker_count, ThreadRegistry &registry, u64 user_value);
    ~ThreadPool() override;

    // Queues n tasks, in their order, behind every queued task; with front == 1, before every queued task instead.
    void add_tasks(const ThreadPoolTask *tasks, u32 n, u32 front);
    // Queues one task on the calling thread's own queue, behind its earlier ones: the thread's run_one_task takes
    // them first, other threads only once they have waited a while (or when nothing else is queued, for a thread
    // that waits). Wakes a worker only when every worker sleeps. On the shared queue's back instead when the
    // thread has no queue (every one is taken) or its queue is full.
    void add_local_task(const ThreadPoolTask &task);
    // Runs one queued task on the calling thread: its own queue's front first, then (on a worker) the tasks it took
    // with the one it is running, then the shared queue's front, then another thread's own task; false when none was
    // queued.
    bool run_one_task();
    // Returns once counter differs from value, running queued tasks meanwhile. Never sleeps: it spins when the
    // queue is empty while the last tasks finish elsewhere.
    void wait_for(const std::atomic<i32> &counter, i32 value);
    // Returns once event is set, running queued tasks meanwhile and sleeping on the event when there are none.
    void run_until(Event &event);

    // The workers actually running (fewer than asked when the system refused some).
    u32 worker_count() const { return m_workers.size(); }
    // Diagnostics: workers asleep on the semaphore (or about to be).
    u32 sleeping_workers() const { return m_sleeping_workers.load(std::memory_order_relaxed); }
    // Tasks on the shared queue and on the threads' own queues (not those a worker took in a batch and has yet to
    // run).
    u32 queued_tasks() const;
    // Slots of the task ring (16 after the first push, doubling when full).
    u32 ring_size();

    // How long a worker that ran out of tasks polls the queue before it sleeps on the semaphore: about twice what
    // waking a sleeping worker costs before it runs (30 to 90 us measured on a virtual machine, where idle
    // processors halt), so a worker never waits in the poll much longer than a sleep would have cost it, and a
    // caller's serial work of up to about that long between two batches finds every worker still there.
    static constexpr u32 WORKER_POLL_MICROSECONDS = 150;
    // The first part of the poll spins with a pause hint; the rest yields the processor at each step.
    static constexpr u32 WORKER_SPIN_MICROSECONDS = 50;
    // Threads that can have a queue of their own, and the tasks each holds.
    static constexpr u32 LOCAL_QUEUES = 32;
    static constexpr u32 LOCAL_QUEUE_CAPACITY = 64;
    // Poll steps between a worker's looks at the threads' own queues: a task still at a queue's front on the next
    // look was left there by its thread, and the worker takes it.
    static constexpr u32 LOCAL_STEAL_STEPS = 32;
    // A worker takes up to WORKER_BATCH tasks from the shared queue under one hold of its lock: one per
    // WORKER_BATCH_SHARE queued, at least one. It runs them in their order before it looks at the queue again, and
    // runs the rest of them first whenever a task among them waits (run_one_task).
    static constexpr u32 WORKER_BATCH = 8;
    static constexpr u32 WORKER_BATCH_SHARE = 16;

private:
    static void worker_main(void *context);
    bool poll_for_work(const ThreadPoolWorker &worker) const;
    bool pop_task(ThreadPoolTask &out_task);
    ThreadPoolLocalQueue *own_local_queue() const;
    ThreadPoolLocalQueue *claim_local_queue();
    bool steal_local(ThreadPoolTask &out_task, u32 start);
    bool steal_stale_local(ThreadPoolWorker &worker, ThreadPoolTask &out_task);
    bool local_tasks_hint() const;

    ThreadRegistry *m_registry;
    Array<ThreadPoolWorker *> m_workers;
    CriticalSection m_lock;
    RingQueue<ThreadPoolTask> m_queue;
    Semaphore m_wake;
    std::atomic<u32> m_sleeping_workers{0};
    // LOCAL_QUEUES records; a thread claims one (under m_lock) the first time it queues a task of its own, and
    // keeps it for the pool's life. Records [0, m_local_claimed) are claimed.
    ThreadPoolLocalQueue *m_local = nullptr;
    std::atomic<u32> m_local_claimed{0};
    // Tells this pool from an earlier one at the same address in a thread's cache of its own queue.
    u64 m_serial;
};

} // namespace ironfern
