// Runs a JobDecl as jobs on the ThreadPool: run() splits the items by a JobSplit and answers a group id; wait(id)
// returns once every job of the group has ended, the waiting thread working meanwhile (queued tasks first: the
// groups it ran itself, in their order, then the shared queue's, then its own group's unclaimed jobs). Every group that run() issued must be waited on
// once to free it; any number of threads may wait on the same id, each returning only when the group has ended,
// and a wait on an id that has ended (or was never issued, or -1) returns at once. Jobs of a declaration with a
// dependency group wait for it. The manager is itself the locked proxy allocator "job_manager" over the backing
// given; group records come from it and are reused. Any thread may run and wait. Lock order: the manager's lock,
// then the pool's (run queues under it). run() answers -1 when there is nothing to run (no items, or no kernel).
//
//     i32 id = jobs.run(decl, {20, 10, 1});   ...other work...   jobs.wait(id);
#pragma once

#include "foundation/array.h"
#include "foundation/job_decl.h"
#include "foundation/proxy_allocator.h"

#include <atomic>

namespace ironfern {

class ThreadPool;
struct JobGroup;

class JobManager : public ProxyAllocator {
public:
    JobManager(Allocator &backing, ThreadPool &pool);
    // Waits for every group not yet waited on.
    ~JobManager() override;

    // The split of n items: callers size per-job outputs with these before run(). Job i covers items
    // [min(i * per_job, n), min((i + 1) * per_job, n)).
    static u32 job_count(u32 n, const JobSplit &split);
    static u32 items_per_job(u32 n, const JobSplit &split);

    i32 run(const JobDecl &decl, const JobSplit &split);
    void wait(i32 group_id);

    // The pool the jobs run on, for callers that queue plain tasks beside them.
    ThreadPool *thread_pool() const { return m_pool; }

    // Diagnostics: groups issued and not yet freed, and threads inside wait() for one group.
    u32 group_count();
    u32 waiting_threads(i32 group_id);

private:
    static void run_helper(void *data);
    static void recruit(JobGroup &group, u32 use);
    static bool work_on(JobGroup &group);
    static void run_job(JobGroup &group, u32 job);
    static void *helper_data(JobGroup &group, u32 use);
    bool reserve_helpers(u32 n);
    void queue_helpers(JobGroup &group, u32 use, u32 n);
    JobGroup *find_group(i32 group_id);
    JobGroup *make_record();

    ThreadPool *m_pool;
    CriticalSection m_lock;
    i32 m_next_id = 0;
    Array<JobGroup *> m_groups;
    // Every record made, for the destructor; under the lock.
    Array<JobGroup *> m_records;
    // Free records: those freed by a waiter (under the lock), and those freed by helper tasks, which push them
    // without the lock the producer and waiters need.
    JobGroup *m_free = nullptr;
    std::atomic<JobGroup *> m_released{nullptr};
    // Helper tasks queued and not yet ended.
    std::atomic<u32> m_queued_helpers{0};
    // At most this many helper tasks queued and not yet ended, for runs and recruits to queue more.
    u32 m_helper_bound = 0;
};

} // namespace ironfern
