#include "foundation/thread_pool.h"

#include "foundation/event.h"
#include "foundation/thread_context.h"
#include "foundation/thread_registry.h"

#include <chrono>

namespace ironfern {

struct ThreadPoolWorker {
    ThreadPool *owner;
    u32 thread_id;
    ThreadPool *pool;
    u64 user_value;
    std::atomic<bool> stop;
    Semaphore *semaphore;
};

u32 ThreadPool::default_worker_count()
{
    const u32 processors = processor_count();
    return processors > 2 ? processors - 2 : 0;
}

ThreadPool::ThreadPool(Allocator &backing, u32 worker_count, ThreadRegistry &registry, u64 user_value)
    : ProxyAllocator("thread_pool", backing, 1), m_registry(&registry), m_workers(*this), m_queue(*this)
{
    reset_thread_index_counter();
    m_workers.grow(worker_count);
    for (u32 i = 0; i < worker_count; ++i) {
        ThreadPoolWorker *worker = make_new<ThreadPoolWorker>(this, 0u, this, user_value, false, &m_wake);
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
}

bool ThreadPool::poll_for_work(const ThreadPoolWorker &worker) const
{
    // Fork-join users queue the next batch a few microseconds after the last one ended: a worker that polls that
    // long is there to take it, where one that slept would cost a system call to wake and the wake-up's latency.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(WORKER_POLL_MICROSECONDS);
    for (u32 steps = 0;;) {
        if (m_queue.count_hint() != 0 || worker.stop.load(std::memory_order_relaxed))
            return true;
        spin_wait_step(steps);
        if ((steps & 63) == 0 && std::chrono::steady_clock::now() > deadline)
            return false;
    }
}

void ThreadPool::worker_main(void *context)
{
    ThreadPoolWorker *worker = static_cast<ThreadPoolWorker *>(context);
    ThreadPool *pool = worker->pool;
    assign_thread_index();
    while (!worker->stop.load(std::memory_order_acquire)) {
        if (pool->m_queue.count_hint() == 0) {
            if (pool->poll_for_work(*worker))
                continue;
            // Announce the sleep, then look at the queue once more; add_tasks queues, then looks at the sleepers.
            // With a full fence on each side, at least one of the two sees the other: either this worker sees the
            // task and stays awake, or the producer sees a sleeper and releases the semaphore.
            pool->m_sleeping_workers.fetch_add(1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (pool->m_queue.count_hint() == 0 && !worker->stop.load(std::memory_order_relaxed))
                worker->semaphore->wait();
            pool->m_sleeping_workers.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        // A worker that finds the lock taken goes back to polling rather than queue behind it: when a batch
        // arrives every polling worker sees it at once, and a convoy on the lock would only delay the producer and
        // the waiting thread, who need the same lock.
        ThreadPoolTask task;
        if (!pool->m_lock.try_enter()) {
            spin_pause();
            continue;
        }
        const bool popped = pool->m_queue.pop_front(task);
        pool->m_lock.leave();
        if (popped)
            task.function(task.data);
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

bool ThreadPool::run_one_task()
{
    // Polling loops call this back to back: an empty queue is answered without taking the lock that producers
    // and workers need.
    if (m_queue.count_hint() == 0)
        return false;
    ThreadPoolTask task;
    if (!pop_task(task))
        return false;
    task.function(task.data);
    return true;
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

u32 ThreadPool::ring_size()
{
    ScopedCriticalSection guard(m_lock);
    return m_queue.size();
}

} // namespace ironfern
