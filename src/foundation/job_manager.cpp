#include "foundation/job_manager.h"

#include "foundation/assert.h"
#include "foundation/thread_pool.h"
#include "os/thread.h"

#include <atomic>
#include <cstdint>
#include <new>

// A group is one record: the declaration, the split and its counters. Threads claim jobs from the group's claim
// counter, in index order, a few at a time when the jobs are many, so no job costs a queue entry, a lock or an
// allocation. The pool only carries helper tasks, each of which claims jobs until none are left: one on the running
// thread's own queue, which that thread takes first when it waits, and for groups of several claims at most one per
// worker on the shared queue. The pool's queue order therefore still orders whole groups. A thread counts the jobs it ended and
// subtracts them from the group's remaining count in one step when it runs out of claims.
// Records are reused and live as long as the manager, because a helper may still be queued after its group ended
// (the waiting thread did the work): such a helper pins the record only while it is open, and helps whichever
// group then holds it. A record goes back to the free lists once its last waiter left and no helper pins it, so
// the records in use stay bounded by the groups open at once, however far the queue lags.

namespace ironfern {

namespace job_manager_detail {

// The record's state word: the state in the low bits, then the record's use count modulo 64 (a helper queued for
// an earlier use does not pin a later one, which would only make it queue helpers the group never asked for), then
// the helpers pinning it. Helper tasks carry the use count in the low bits of the record's address.
constexpr u32 GROUP_FREE = 0;
constexpr u32 GROUP_OPEN = 1;
constexpr u32 GROUP_CLOSING = 2; // ended and left by its waiters; the last helper to unpin frees it
constexpr u32 GROUP_STATE_MASK = 3;
constexpr u32 GROUP_USE_SHIFT = 2;
constexpr u32 GROUP_USE_MASK = 63u << GROUP_USE_SHIFT;
constexpr u32 GROUP_PIN = 256;

} // namespace job_manager_detail

struct JobGroup;

namespace {
// The group the calling thread waits on (innermost, when a job waits on its dependency), so that the helper it
// takes from the queue for that group does not recruit.
thread_local JobGroup *t_waiting_on = nullptr;
} // namespace

struct alignas(64) JobGroup {
    // What a claiming thread reads and writes, on one line: a small group's jobs cost as few transfers of lines
    // between processors as possible, and the declaration's lines stay shared.
    std::atomic<u64> next_job{0};   // the first job not yet claimed (passes job_count once all are)
    std::atomic<u32> remaining{0};  // jobs not yet ended; release by the threads that ran them
    std::atomic<u32> state{0};      // job_manager_detail's state word
    std::atomic<u32> helpers{0};    // helper tasks queued on the shared queue so far
    u32 helper_limit = 0;           // shared-queue helpers: at most one per worker that can have a claim
    JobManager *manager = nullptr; // never changes
    u32 job_count = 0;
    u32 per_job = 0;
    u32 chunk = 0; // jobs taken per claim
    // Under the manager's lock:
    i32 id = -1;
    u32 waiters = 0; // threads inside wait() for this group
    bool listed = false;
    JobGroup *next_free = nullptr;
    alignas(64) JobDecl decl{""};
};

namespace job_manager_detail {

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
    : ProxyAllocator("job_manager", backing, 1), m_pool(&pool), m_groups(*this), m_records(*this)
{
    // A group's record is busy until its last waiter leaves and the helpers still inside it (one per worker at
    // most) have left: with one producer, as many records as the pool has threads never run short, so a steady
    // frame allocates nothing, however the helpers are scheduled.
    const u32 records = pool.worker_count() + 2;
    m_helper_bound = 2 * pool.worker_count() + 2;
    m_records.set_capacity(records);
    for (u32 i = 0; i < records; ++i) {
        JobGroup *group = make_record();
        group->next_free = m_free;
        m_free = group;
    }
}

JobGroup *JobManager::make_record()
{
    MemoryBlock block = allocate(sizeof(JobGroup), alignof(JobGroup));
    if (!block.pointer)
        allocation_failed(*this, sizeof(JobGroup), alignof(JobGroup));
    JobGroup *group = new (block.pointer) JobGroup;
    // Set once: a stale helper reads it before it may pin the record.
    group->manager = this;
    m_records.push_back(group);
    return group;
}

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
    // Helper tasks of ended groups may still sit in the pool's queue: they must run before the records go.
    u32 steps = 0;
    while (m_queued_helpers.load(std::memory_order_acquire) != 0) {
        if (!m_pool->run_one_task())
            spin_wait_step(steps);
    }
    for (JobGroup *group : m_records) {
        group->~JobGroup();
        deallocate(group);
    }
    m_records.set_capacity(0);
    m_groups.set_capacity(0);
}

void JobManager::run_job(JobGroup &group, u32 job)
{
    if (group.decl.dependency_group != -1)
        group.manager->wait(group.decl.dependency_group);
    const u32 n = group.decl.item_count;
    const u64 first_64 = u64(job) * group.per_job;
    const u32 first = first_64 < n ? u32(first_64) : n;
    const u32 count = n - first < group.per_job ? n - first : group.per_job;
    JobDecl slice = JobDecl::slice(group.decl, job, first, count);
    group.decl.kernel(&slice);
}

bool JobManager::work_on(JobGroup &group)
{
    // A thread that finds the claims used up does not add to the counter: spinning waiters would otherwise keep
    // its cache line moving between the threads still claiming.
    if (group.next_job.load(std::memory_order_relaxed) >= group.job_count)
        return false;
    u32 ended = 0;
    for (;;) {
        const u64 first = group.next_job.fetch_add(group.chunk, std::memory_order_relaxed);
        if (first >= group.job_count)
            break;
        const u64 end = first + group.chunk < group.job_count ? first + group.chunk : group.job_count;
        for (u64 job = first; job < end; ++job)
            run_job(group, u32(job));
        ended += u32(end - first);
    }
    if (ended == 0)
        return false;
    group.remaining.fetch_sub(ended, std::memory_order_release);
    return true;
}

void *JobManager::helper_data(JobGroup &group, u32 use)
{
    return reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(&group) | use);
}

bool JobManager::reserve_helpers(u32 n)
{
    // Helpers of groups that ended before a worker came stay queued until a worker takes them (the waiting thread
    // takes its own helper first, not those): while workers are kept from running, each run would leave one more
    // and the shared queue would grow without end. Past the bound a run or recruit queues none; the group still
    // ends through its waiting thread and the helper on that thread's own queue.
    u32 queued = m_queued_helpers.load(std::memory_order_relaxed);
    do {
        if (queued + n > m_helper_bound)
            return false;
    } while (!m_queued_helpers.compare_exchange_weak(queued, queued + n, std::memory_order_relaxed));
    return true;
}

void JobManager::queue_helpers(JobGroup &group, u32 use, u32 n)
{
    void *data = helper_data(group, use);
    const ThreadPoolTask tasks[2] = {{run_helper, data, group.decl.name}, {run_helper, data, group.decl.name}};
    m_pool->add_tasks(tasks, n, 0);
}

void JobManager::recruit(JobGroup &group, u32 use)
{
    // Each helper that finds claims left queues up to two more, so the workers join in a few steps while jobs
    // last, and not at all when the waiting thread has ended them before the first helper ran: a small group of
    // short jobs then costs no worker a lock, a claim or a wake-up.
    // Only while claims are left beyond the one this helper takes next: a worker that arrives as the waiting
    // thread ends a short group costs nothing more, and a claim left over always has a helper on its way.
    u32 queued = group.helpers.load(std::memory_order_relaxed);
    u32 more;
    do {
        const u64 next = group.next_job.load(std::memory_order_relaxed);
        if (queued >= group.helper_limit || next + group.chunk >= group.job_count)
            return;
        more = group.helper_limit - queued < 2 ? group.helper_limit - queued : 2;
    } while (!group.helpers.compare_exchange_weak(queued, queued + more, std::memory_order_relaxed));
    if (group.manager->reserve_helpers(more))
        group.manager->queue_helpers(group, use, more);
}

void JobManager::run_helper(void *data)
{
    using namespace job_manager_detail;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(data);
    JobGroup *group = reinterpret_cast<JobGroup *>(address & ~std::uintptr_t(63));
    const u32 use = u32(address & 63);
    JobManager *manager = group->manager;
    u32 word = group->state.load(std::memory_order_acquire);
    bool pinned = false;
    while ((word & (GROUP_STATE_MASK | GROUP_USE_MASK)) == (GROUP_OPEN | use << GROUP_USE_SHIFT)) {
        if (group->state.compare_exchange_weak(word, word + GROUP_PIN, std::memory_order_acquire)) {
            pinned = true;
            break;
        }
    }
    if (pinned) {
        // A thread waiting on this very group took its helper: it works on the group anyway, and recruiting from
        // there would only queue the helpers its run already queued.
        if (t_waiting_on != group)
            recruit(*group, use);
        work_on(*group);
        // The last helper to leave a record its waiters have left frees it; no one can pin it any more.
        const u32 left = group->state.fetch_sub(GROUP_PIN, std::memory_order_acq_rel) - GROUP_PIN;
        if (left < GROUP_PIN && (left & GROUP_STATE_MASK) == GROUP_CLOSING) {
            group->state.store((left & GROUP_USE_MASK) | GROUP_FREE, std::memory_order_relaxed);
            // Only run() takes records off this list, and it takes the whole list at once, so a record cannot
            // leave and come back between the read of the head and the exchange (no ABA).
            JobGroup *head = manager->m_released.load(std::memory_order_relaxed);
            do
                group->next_free = head;
            while (!manager->m_released.compare_exchange_weak(head, group, std::memory_order_release,
                                                              std::memory_order_relaxed));
        }
    }
    // The last touch of the manager: its destructor waits for this count before it frees the records.
    manager->m_queued_helpers.fetch_sub(1, std::memory_order_release);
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

    // Claims of several jobs when there are many, so that threads do not queue on the claim counter for jobs that
    // end at once; eight claims per thread still leave the tail balanced.
    const u32 workers = m_pool->worker_count();
    const u32 per_claim_divisor = 8 * (workers + 1);
    const u32 chunk = jobs / per_claim_divisor > 1 ? jobs / per_claim_divisor : 1;
    const u32 claims = (jobs + chunk - 1) / chunk;
    // One helper on the calling thread's own queue, which its wait takes first (a group of one job is then run
    // by the thread that waits for it, with no hand-over), and, when there are more claims, one on the shared
    // queue for the workers, which recruits more of them while claims last (up to one per worker that can have a
    // claim): a short group the waiting thread ends alone then wakes no worker for nothing.
    const u32 helper_limit = claims < workers ? claims : workers;
    const u32 helpers = claims > 1 && workers != 0 ? 1 : 0;

    ScopedCriticalSection guard(m_lock);
    if (!m_free)
        m_free = m_released.exchange(nullptr, std::memory_order_acquire);
    JobGroup *group = m_free;
    if (group) {
        m_free = group->next_free;
    } else {
        group = make_record();
    }
    // A free record cannot be pinned, so stale helpers only read its state word while it is filled.
    group->next_job.store(0, std::memory_order_relaxed);
    group->remaining.store(jobs, std::memory_order_relaxed);
    group->helpers.store(helpers, std::memory_order_relaxed);
    group->helper_limit = helper_limit;
    group->job_count = jobs;
    group->per_job = items_per_job(n, split);
    group->chunk = chunk;
    group->id = m_next_id;
    group->waiters = 0;
    group->listed = true;
    group->decl = decl;
    using namespace job_manager_detail;
    const u32 use = ((group->state.load(std::memory_order_relaxed) >> GROUP_USE_SHIFT) + 1) & 63;
    group->state.store(GROUP_OPEN | use << GROUP_USE_SHIFT, std::memory_order_release);
    // Ids stay non-negative (-1 means "nothing to run"); after 2^31 runs they start again at 0, long after any
    // group of that id was waited on.
    m_next_id = m_next_id == 0x7fffffff ? 0 : m_next_id + 1;
    m_groups.push_back(group);
    m_queued_helpers.fetch_add(1, std::memory_order_relaxed);
    m_pool->add_local_task({run_helper, helper_data(*group, use), decl.name});
    if (helpers && reserve_helpers(helpers))
        queue_helpers(*group, use, helpers);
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

    // Queued tasks first, in queue order: older groups' helpers, then this group's own, which also retires the
    // helpers of groups that waiting threads ended before a worker came (the queue stays as short as one run
    // leaves it). Then this group's unclaimed jobs; with neither, spin while other threads end the last jobs.
    JobGroup *const outer = t_waiting_on;
    t_waiting_on = group;
    u32 steps = 0;
    while (group->remaining.load(std::memory_order_acquire) != 0) {
        if (m_pool->run_one_task() || work_on(*group))
            continue;
        spin_wait_step(steps);
    }
    t_waiting_on = outer;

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
        if (--group->waiters != 0)
            return;
        // The last waiter closes the record; it is free at once unless helpers still pin it.
        using namespace job_manager_detail;
        u32 word = group->state.load(std::memory_order_acquire);
        for (;;) {
            if (word < GROUP_PIN) {
                if (group->state.compare_exchange_weak(word, (word & GROUP_USE_MASK) | GROUP_FREE,
                                                       std::memory_order_acq_rel))
                    break;
            } else if (group->state.compare_exchange_weak(word, (word & ~GROUP_STATE_MASK) | GROUP_CLOSING,
                                                          std::memory_order_acq_rel)) {
                return;
            }
        }
        group->next_free = m_free;
        m_free = group;
    }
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
