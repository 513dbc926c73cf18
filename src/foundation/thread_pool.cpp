#include "foundation/thread_pool.h"

#include "foundation/event.h"
#include "foundation/spin_flag.h"
#include "foundation/thread_context.h"
#include "foundation/thread_registry.h"

#include <chrono>
#include <new>

namespace ironfern {

struct ThreadPoolWorker {
    ThreadPool *owner;
    u32 thread_id;
    ThreadPool *pool;
    u64 user_value;
    std::atomic<bool> stop;
    Semaphore *semaphore;
    // The worker's last look at each thread's own queue: the queue's pop count then, or NOT_SEEN when it was empty.
    u32 seen_taken[ThreadPool::LOCAL_QUEUES] = {};
};

// One thread's own queue. The owner pushes at the back and pops at the front, and so do other threads when they
// take a task from it; a small spin lock guards the ring, as the owner mostly finds it free on its own cache line.
struct alignas(64) ThreadPoolLocalQueue {
    SpinFlag lock;
    std::atomic<u32> count{0}; // read without the lock as a hint
    std::atomic<u32> taken{0}; // pops so far: a worker that sees it unchanged knows the front task waited
    u32 head = 0;
    u32 owner = 0; // thread id, set once when claimed
    alignas(64) ThreadPoolTask slots[ThreadPool::LOCAL_QUEUE_CAPACITY];

    void enter() { lock.enter(); }
    void leave() { lock.leave(); }

    bool pop(ThreadPoolTask &out_task)
    {
        enter();
        const u32 n = count.load(std::memory_order_relaxed);
        if (n == 0) {
            leave();
            return false;
        }
        out_task = slots[head];
        head = (head + 1) % ThreadPool::LOCAL_QUEUE_CAPACITY;
        count.store(n - 1, std::memory_order_relaxed);
        taken.store(taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        leave();
        return true;
    }
};

namespace {
constexpr u32 NOT_SEEN = 0xffffffffu;

std::atomic<u64> g_next_pool_serial{1};

// The calling thread's own queue in the pool it used last.
struct LocalQueueCache {
    u64 pool_serial = 0;
    ThreadPoolLocalQueue *queue = nullptr;
};
thread_local LocalQueueCache t_local_queue;

// Tasks a worker took from the shared queue under one hold of the lock and has yet to run: its run_one_task runs them
// first (after its own queue's), so a task of the batch that waits for a later one still finds it.
struct HeldTasks {
    const ThreadPool *pool = nullptr;
    u32 next = 0;
    u32 count = 0;
    ThreadPoolTask tasks[ThreadPool::WORKER_BATCH];
};
thread_local HeldTasks t_held;

// Where the calling thread starts its look through the other threads' queues: its kernel id, asked for once. A
// waiting thread looks at every idle step, and a system call there made each step cost far more than the look.
u32 steal_start()
{
    thread_local const u32 start = current_thread_id();
    return start;
}
} // namespace

u32 ThreadPool::default_worker_count()
{
    const u32 processors = processor_count();
    return processors > 2 ? processors - 2 : 0;
}

ThreadPool::ThreadPool(Allocator &backing, u32 worker_count, ThreadRegistry &registry, u64 user_value)
    : ProxyAllocator("thread_pool", backing, 1), m_registry(&registry), m_workers(*this), m_queue(*this),
      m_serial(g_next_pool_serial.fetch_add(1, std::memory_order_relaxed))
{
    reset_thread_index_counter();
    MemoryBlock block = allocate(sizeof(ThreadPoolLocalQueue) * LOCAL_QUEUES, alignof(ThreadPoolLocalQueue));
    if (!block.pointer)
        allocation_failed(*this, sizeof(ThreadPoolLocalQueue) * LOCAL_QUEUES, alignof(ThreadPoolLocalQueue));
    m_local = static_cast<ThreadPoolLocalQueue *>(block.pointer);
    for (u32 i = 0; i < LOCAL_QUEUES; ++i)
        new (&m_local[i]) ThreadPoolLocalQueue;
    m_workers.grow(worker_count);
    for (u32 i = 0; i < worker_count; ++i) {
        ThreadPoolWorker *worker = make_new<ThreadPoolWorker>(this, 0u, this, user_value, false, &m_wake);
        for (u32 &seen : worker->seen_taken)
            seen = NOT_SEEN;
        // The worker only reads pool, stop and semaphore, all set before it starts.
        worker->thread_id =
            m_registry->create_thread("thread pool worker", worker_main, worker, THREAD_PRIORITY_NORMAL, 0);
        if (worker->thread_id == 0) {
            // Logged by the registry; the pool runs with the workers it has (tasks still run on waiting threads).
            make_delete(worker);
            continue;
        }
        m_workers.push_back(worker);
    }
}

ThreadPool::~ThreadPool()
{
    for (ThreadPoolWorker *worker : m_workers)
        worker->stop.store(true, std::memory_order_release);
    if (!m_workers.empty())
        m_wake.release(m_workers.size());
    for (ThreadPoolWorker *worker : m_workers) {
        m_registry->join(worker->thread_id);
        make_delete(worker);
    }
    m_workers.set_capacity(0);
    for (u32 i = 0; i < LOCAL_QUEUES; ++i)
        m_local[i].~ThreadPoolLocalQueue();
    deallocate(m_local);
}

ThreadPoolLocalQueue *ThreadPool::own_local_queue() const
{
    return t_local_queue.pool_serial == m_serial ? t_local_queue.queue : nullptr;
}

ThreadPoolLocalQueue *ThreadPool::claim_local_queue()
{
    const u32 me = current_thread_id();
    ThreadPoolLocalQueue *queue = nullptr;
    {
        // A thread id the system gives again after its thread ended finds the queue that thread had, which is as
        // good as a new one (any tasks left in it still run).
        ScopedCriticalSection guard(m_lock);
        const u32 claimed = m_local_claimed.load(std::memory_order_relaxed);
        for (u32 i = 0; i < claimed && !queue; ++i)
            if (m_local[i].owner == me)
                queue = &m_local[i];
        if (!queue && claimed < LOCAL_QUEUES) {
            queue = &m_local[claimed];
            queue->owner = me;
            m_local_claimed.store(claimed + 1, std::memory_order_release);
        }
    }
    if (queue)
        t_local_queue = {m_serial, queue};
    return queue;
}

bool ThreadPool::local_tasks_hint() const
{
    const u32 claimed = m_local_claimed.load(std::memory_order_acquire);
    for (u32 i = 0; i < claimed; ++i)
        if (m_local[i].count.load(std::memory_order_relaxed) != 0)
            return true;
    return false;
}

bool ThreadPool::steal_local(ThreadPoolTask &out_task, u32 start)
{
    const u32 claimed = m_local_claimed.load(std::memory_order_acquire);
    for (u32 k = 0; k < claimed; ++k) {
        ThreadPoolLocalQueue &queue = m_local[(start + k) % claimed];
        if (queue.count.load(std::memory_order_relaxed) != 0 && queue.pop(out_task))
            return true;
    }
    return false;
}

bool ThreadPool::steal_stale_local(ThreadPoolWorker &worker, ThreadPoolTask &out_task)
{
    // A task is taken from another thread's queue only when no pop happened there since the worker's last look,
    // LOCAL_STEAL_STEPS poll steps ago: a thread that waits for its own work takes it first, with no hand-over.
    const u32 claimed = m_local_claimed.load(std::memory_order_acquire);
    for (u32 i = 0; i < claimed; ++i) {
        ThreadPoolLocalQueue &queue = m_local[i];
        if (queue.count.load(std::memory_order_relaxed) == 0) {
            worker.seen_taken[i] = NOT_SEEN;
            continue;
        }
        const u32 taken = queue.taken.load(std::memory_order_relaxed);
        if (worker.seen_taken[i] != taken) {
            worker.seen_taken[i] = taken;
            continue;
        }
        worker.seen_taken[i] = NOT_SEEN;
        if (queue.pop(out_task))
            return true;
    }
    return false;
}

bool ThreadPool::poll_for_work(const ThreadPoolWorker &worker) const
{
    // Fork-join users queue the next batch soon after the last one ended, often after a stretch of serial work of
    // their own: a worker that polls that long is there to take it, where one that slept costs a system call to
    // wake and the wake-up's latency (see WORKER_POLL_MICROSECONDS). Past WORKER_SPIN_MICROSECONDS it yields the
    // processor at every step, so the longer poll costs nothing to a thread that is ready to run there.
    // Tasks in the threads' own queues keep it polling too (it takes them once they wait), and it returns every
    // LOCAL_STEAL_STEPS steps to look at them.
    const auto start = std::chrono::steady_clock::now();
    const auto spin_end = start + std::chrono::microseconds(WORKER_SPIN_MICROSECONDS);
    const auto deadline = start + std::chrono::microseconds(WORKER_POLL_MICROSECONDS);
    bool yielding = false;
    for (u32 steps = 0;;) {
        if (m_queue.count_hint() != 0 || worker.stop.load(std::memory_order_relaxed))
            return true;
        if (yielding) {
            yield_processor();
            ++steps;
        } else {
            spin_wait_step(steps);
        }
        if (steps % LOCAL_STEAL_STEPS == 0 && local_tasks_hint())
            return true;
        if (yielding || (steps & 63) == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline)
                return false;
            yielding = now > spin_end;
        }
    }
}

void ThreadPool::worker_main(void *context)
{
    ThreadPoolWorker *worker = static_cast<ThreadPoolWorker *>(context);
    ThreadPool *pool = worker->pool;
    assign_thread_index();
    u32 steps = 0;
    while (!worker->stop.load(std::memory_order_acquire)) {
        ThreadPoolTask task;
        if (pool->m_queue.count_hint() == 0) {
            if (pool->steal_stale_local(*worker, task)) {
                task.function(task.data);
                continue;
            }
            if (pool->local_tasks_hint()) {
                // Tasks wait in a thread's own queue: look again after LOCAL_STEAL_STEPS steps (or sooner when the
                // shared queue gets one).
                for (u32 i = 0; i < LOCAL_STEAL_STEPS && pool->m_queue.count_hint() == 0; ++i)
                    spin_wait_step(steps);
                continue;
            }
            if (pool->poll_for_work(*worker))
                continue;
            // Announce the sleep, then look at the queues once more; add_tasks and add_local_task queue, then look
            // at the sleepers. With a full fence on each side, at least one of the two sees the other: either this
            // worker sees the task and stays awake, or the producer sees a sleeper and releases the semaphore.
            pool->m_sleeping_workers.fetch_add(1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (pool->m_queue.count_hint() == 0 && !pool->local_tasks_hint() &&
                !worker->stop.load(std::memory_order_relaxed))
                worker->semaphore->wait();
            pool->m_sleeping_workers.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        // A worker that finds the lock taken goes back to polling rather than queue behind it: when a batch
        // arrives every polling worker sees it at once, and a convoy on the lock would only delay the producer and
        // the waiting thread, who need the same lock.
        if (!pool->m_lock.try_enter()) {
            spin_pause();
            continue;
        }
        // A long queue (a launch of many small tasks) is taken a few tasks at a time, so that the workers and the
        // waiting thread pass the lock around less often; near its end one at a time, so the last tasks spread.
        const u32 queued = pool->m_queue.count();
        const u32 share = queued / WORKER_BATCH_SHARE;
        const u32 take = share == 0 ? 1 : share < WORKER_BATCH ? share : WORKER_BATCH;
        HeldTasks &held = t_held;
        u32 n = 0;
        while (n < take && pool->m_queue.pop_front(held.tasks[n]))
            ++n;
        pool->m_lock.leave();
        held.pool = pool;
        held.next = 0;
        held.count = n;
        // The index moves on before a task runs: one that waits runs the next ones itself (run_one_task).
        while (held.next < held.count) {
            const ThreadPoolTask next = held.tasks[held.next++];
            next.function(next.data);
        }
    }
}

bool ThreadPool::pop_task(ThreadPoolTask &out_task)
{
    ScopedCriticalSection guard(m_lock);
    return m_queue.pop_front(out_task);
}

void ThreadPool::add_tasks(const ThreadPoolTask *tasks, u32 n, u32 front)
{
    if (n == 0)
        return;
    {
        ScopedCriticalSection guard(m_lock);
        if (front == 1) {
            for (u32 i = n; i > 0; --i)
                m_queue.push_front(tasks[i - 1]);
        } else {
            for (u32 i = 0; i < n; ++i)
                m_queue.push_back(tasks[i]);
        }
    }
    // Only sleeping workers need the semaphore (the others poll the queue), and a woken worker runs tasks until
    // the queue is empty, so one count per task beyond the sleepers would only cost wake-ups for nothing. Counts
    // left behind (a sleeper that saw the task itself) cost one empty round of the worker loop.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const u32 sleeping = m_sleeping_workers.load(std::memory_order_relaxed);
    if (sleeping)
        m_wake.release(n < sleeping ? n : sleeping);
}

void ThreadPool::add_local_task(const ThreadPoolTask &task)
{
    ThreadPoolLocalQueue *queue = own_local_queue();
    if (!queue)
        queue = claim_local_queue();
    bool queued = false;
    if (queue) {
        queue->enter();
        const u32 n = queue->count.load(std::memory_order_relaxed);
        if (n < LOCAL_QUEUE_CAPACITY) {
            queue->slots[(queue->head + n) % LOCAL_QUEUE_CAPACITY] = task;
            queue->count.store(n + 1, std::memory_order_relaxed);
            queued = true;
        }
        queue->leave();
    }
    if (!queued) {
        add_tasks(&task, 1, 0);
        return;
    }
    // A polling worker takes the task once it has waited; only when every worker sleeps is one woken for it, so
    // that a thread queueing and taking its own work at a high rate costs no wake-ups (see worker_main's sleep).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const u32 workers = m_workers.size();
    if (workers != 0 && m_sleeping_workers.load(std::memory_order_relaxed) == workers)
        m_wake.release(1);
}

bool ThreadPool::run_one_task()
{
    ThreadPoolTask task;
    ThreadPoolLocalQueue *own = own_local_queue();
    if (own && own->count.load(std::memory_order_relaxed) != 0 && own->pop(task)) {
        task.function(task.data);
        return true;
    }
    HeldTasks &held = t_held;
    if (held.pool == this && held.next < held.count) {
        task = held.tasks[held.next++];
        task.function(task.data);
        return true;
    }
    // Polling loops call this back to back: an empty queue is answered without taking the lock that producers
    // and workers need.
    if (m_queue.count_hint() != 0 && pop_task(task)) {
        task.function(task.data);
        return true;
    }
    if (steal_local(task, steal_start())) {
        task.function(task.data);
        return true;
    }
    return false;
}

void ThreadPool::wait_for(const std::atomic<i32> &counter, i32 value)
{
    u32 steps = 0;
    while (counter.load(std::memory_order_acquire) == value) {
        if (!run_one_task())
            spin_wait_step(steps);
    }
}

void ThreadPool::run_until(Event &event)
{
    while (!event.wait_timeout(0)) {
        if (!run_one_task()) {
            // The wait itself reports the set: polling again would miss it on an automatic-reset event, whose
            // wait has just taken it.
            event.wait();
            return;
        }
    }
}

u32 ThreadPool::queued_tasks() const
{
    u32 n = m_queue.count_hint();
    const u32 claimed = m_local_claimed.load(std::memory_order_acquire);
    for (u32 i = 0; i < claimed; ++i)
        n += m_local[i].count.load(std::memory_order_relaxed);
    return n;
}

u32 ThreadPool::ring_size()
{
    ScopedCriticalSection guard(m_lock);
    return m_queue.size();
}

} // namespace ironfern
