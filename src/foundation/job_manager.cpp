#include "foundation/job_manager.h"

#include "foundation/assert.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "platform/os/thread.h"

#include <atomic>
#include <cstring>
#include <new>

// A group is one block: the JobGroup header, then its job records on their own cache lines (each job's thread
// writes its done flag while others read their neighbours' slices). The group stays listed until the first waiter
// has seen every job end; the block is freed by the last thread to leave wait(), so no waiter ever reads freed
// records and a wait that arrives after the end finds nothing and returns at once.

namespace ironfern {

struct alignas(64) JobRecord {
    JobKernel kernel;
    JobDecl slice;
    JobManager *manager;
    i32 dependency_group;
    std::atomic<u32> done; // 1 once the kernel returned; release by the job's thread, acquire by waiters
};

struct JobGroup {
    i32 id;
    u32 job_count;
    u32 waiters; // threads inside wait() for this group; under the manager's lock
    bool listed;
    JobRecord *records;
};

namespace job_manager_detail {

constexpr u64 RECORDS_OFFSET = (sizeof(JobGroup) + alignof(JobRecord) - 1) / alignof(JobRecord) * alignof(JobRecord);

// Every step in 64 bits: the sums of the split formula pass 2^32 for item counts near the top of the range.
u64 items_per_job_64(u32 n, const JobSplit &split)
{
    if (n == 0)
        return 0;
    const u64 hint = u32(split.job_count_hint);
    const u64 per_hint = hint ? (n + hint - 1) / hint : 0;
    u64 k = u32(split.minimum_items);
    if (per_hint > k)
        k = per_hint;
    if (k > n)
        k = n;
    // Neither a hint nor a minimum: one item per job, rather than jobs of no items (a division by zero).
    if (k == 0)
        k = 1;
    IRONFERN_ASSERT(split.item_alignment != 0, "JobManager", "a job split's item alignment is at least 1");
    const u64 alignment = split.item_alignment ? split.item_alignment : 1;
    return (k + alignment - 1) - (k + alignment - 1) % alignment;
}

} // namespace job_manager_detail

u32 JobManager::items_per_job(u32 n, const JobSplit &split)
{
    const u64 per_job = job_manager_detail::items_per_job_64(n, split);
    return per_job > 0xffffffffu ? 0xffffffffu : u32(per_job);
}

u32 JobManager::job_count(u32 n, const JobSplit &split)
{
    const u64 per_job = job_manager_detail::items_per_job_64(n, split);
    return per_job ? u32((n + per_job - 1) / per_job) : 0;
}

JobManager::JobManager(Allocator &backing, ThreadPool &pool)
    : ProxyAllocator("job_manager", backing, 1), m_pool(&pool), m_groups(*this)
{}

JobManager::~JobManager()
{
    for (;;) {
        i32 id = -1;
        {
            ScopedCriticalSection guard(m_lock);
            for (JobGroup *group : m_groups) {
                if (group->listed) {
                    id = group->id;
                    break;
                }
            }
        }
        if (id == -1)
            break;
        wait(id);
    }
    m_groups.set_capacity(0);
}

void JobManager::run_job(void *data)
{
    JobRecord *record = static_cast<JobRecord *>(data);
    if (record->dependency_group != -1)
        record->manager->wait(record->dependency_group);
    record->kernel(&record->slice);
    // The record may be freed by a waiter as soon as this store is seen: nothing touches it afterwards.
    record->done.store(1, std::memory_order_release);
}

i32 JobManager::run(const JobDecl &decl, const JobSplit &split)
{
    const u32 n = decl.item_count;
    const u32 jobs = job_count(n, split);
    if (n == 0 || jobs == 0)
        return -1;
    IRONFERN_ASSERT(decl.kernel != nullptr, "JobManager", "a job declaration needs a kernel");
    if (!decl.kernel)
        return -1;
    const u32 per_job = items_per_job(n, split);

    MemoryBlock block =
        allocate(job_manager_detail::RECORDS_OFFSET + u64(jobs) * sizeof(JobRecord), alignof(JobRecord));
    if (!block.pointer)
        allocation_failed(*this, job_manager_detail::RECORDS_OFFSET + u64(jobs) * sizeof(JobRecord),
                          alignof(JobRecord));
    JobGroup *group = new (block.pointer) JobGroup{-1, jobs, 0, true, nullptr};
    group->records =
        reinterpret_cast<JobRecord *>(static_cast<char *>(block.pointer) + job_manager_detail::RECORDS_OFFSET);

    TempAllocator scratch;
    Array<ThreadPoolTask> tasks(scratch);
    tasks.set_capacity(jobs > 10 ? jobs : 10);
    tasks.resize(jobs);
    for (u32 i = 0; i < jobs; ++i) {
        const u64 first_64 = u64(i) * per_job;
        const u32 first = first_64 < n ? u32(first_64) : n;
        const u32 count = n - first < per_job ? n - first : per_job;
        JobRecord *record = new (&group->records[i])
            JobRecord{decl.kernel, JobDecl::slice(decl, i, first, count), this, decl.dependency_group, {0}};
        tasks[i] = {run_job, record, decl.name};
    }

    ScopedCriticalSection guard(m_lock);
    group->id = m_next_id;
    // Ids stay non-negative (-1 means "nothing to run"); after 2^31 runs they start again at 0, long after any
    // group of that id was waited on.
    m_next_id = m_next_id == 0x7fffffff ? 0 : m_next_id + 1;
    m_groups.push_back(group);
    m_pool->add_tasks(tasks.data(), jobs, 0);
    return group->id;
}

JobGroup *JobManager::find_group(i32 group_id)
{
    for (JobGroup *group : m_groups)
        if (group->id == group_id && group->listed)
            return group;
    return nullptr;
}

void JobManager::wait(i32 group_id)
{
    if (group_id == -1)
        return;
    JobGroup *group;
    {
        ScopedCriticalSection guard(m_lock);
        group = find_group(group_id);
        if (!group)
            return;
        ++group->waiters;
    }

    // Done flags only go from 0 to 1, so the jobs before the first unfinished one need no second look.
    u32 steps = 0;
    for (u32 i = 0; i < group->job_count;) {
        if (group->records[i].done.load(std::memory_order_acquire)) {
            ++i;
            continue;
        }
        if (!m_pool->run_one_task())
            spin_wait_step(steps);
    }

    bool last;
    {
        ScopedCriticalSection guard(m_lock);
        if (group->listed) {
            group->listed = false;
            const u32 n = m_groups.size();
            for (u32 i = 0; i < n; ++i) {
                if (m_groups[i] == group) {
                    m_groups[i] = m_groups[n - 1];
                    m_groups.pop_back();
                    break;
                }
            }
        }
        last = --group->waiters == 0;
    }
    if (last)
        deallocate(group);
}

u32 JobManager::group_count()
{
    ScopedCriticalSection guard(m_lock);
    return m_groups.size();
}

u32 JobManager::waiting_threads(i32 group_id)
{
    ScopedCriticalSection guard(m_lock);
    JobGroup *group = find_group(group_id);
    return group ? group->waiters : 0;
}

} // namespace ironfern
