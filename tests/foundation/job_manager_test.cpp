#include "foundation/job_manager.h"

#include "foundation/thread_pool.h"
#include "support/wait_until.h"
#include "threading_fixture.h"

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

TEST(JobSplit, CountsAndSizesOfJobs)
{
    struct Case {
        u32 n;
        JobSplit split;
        u32 jobs;
        u32 per_job;
    };
    const Case cases[] = {
        {100, {0, 1, 1}, 100, 1},                 // one item per job
        {100, {20, 10, 1}, 10, 10},               // the hint asks for 5 items, the minimum gives 10
        {100, {3, 1, 1}, 3, 34},                  // 34, 34 and 32 items
        {5, {0, 10, 1}, 1, 5},                    // the minimum is capped by the item count
        {7, {20, 20, 4}, 1, 8},                   // 7 rounded up to the alignment: one job of 7 items
        {64, {4, 1, 16}, 4, 16},                  // already aligned
        {65, {4, 1, 16}, 3, 32},                  // 17 rounded up to 32
        {0, {20, 10, 1}, 0, 0},                   // nothing to split
        {100, {0, 0, 1}, 100, 1},                 // neither hint nor minimum: one item per job, not jobs of none
        {10, {-1, 1, 1}, 10, 1},                  // a negative hint seen unsigned asks for one item per job
        {10, {0, -1, 1}, 1, 10},                  // a negative minimum seen unsigned asks for one job
        {0xffffffffu, {2, 1, 1}, 2, 0x80000000u}, // n + hint - 1 passes 2^32
        {0xffffffffu, {1, 1, 2}, 1, 0xffffffffu}, // the aligned size passes 2^32: one job of every item
        {0xfffffff0u, {0, 1, 0x10000}, 0x10000, 0x10000}, // the job count's sum passes 2^32
    };
    for (const Case &c : cases) {
        EXPECT_EQ(JobManager::job_count(c.n, c.split), c.jobs)
            << c.n << " {" << c.split.job_count_hint << ", " << c.split.minimum_items << ", " << c.split.item_alignment
            << "}";
        EXPECT_EQ(JobManager::items_per_job(c.n, c.split), c.per_job) << c.n << " hint " << c.split.job_count_hint;
    }
}

TEST(JobDecl, SetParameterWidensTheCountAndSliceOffsetsIn64Bits)
{
    JobDecl decl("test");
    EXPECT_EQ(decl.parameter_count, 0u);
    EXPECT_EQ(decl.dependency_group, -1);
    EXPECT_EQ(decl.set_parameter(2, {nullptr, 4}, 0), 2u);
    EXPECT_EQ(decl.parameter_count, 3u);
    EXPECT_EQ(decl.set_parameter(0, {nullptr, 4}, 0), 0u);
    EXPECT_EQ(decl.parameter_count, 3u) << "a lower slot does not shrink the count";

    // A 64 KiB stride from item 70000 is 4.27 GiB in: past what 32 bits hold.
    const std::uintptr_t base = 0x10000000;
    decl.set_parameter(0, {reinterpret_cast<void *>(base), 0x10000}, 0);
    decl.set_parameter(1, {reinterpret_cast<void *>(base), 0x10000}, JOB_PARAMETER_PER_JOB);
    decl.set_item_count(100000);
    const JobDecl slice = JobDecl::slice(decl, 3, 70000, 50);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slice.parameters[0].pointer), base + 70000ull * 0x10000);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slice.parameters[1].pointer), base + 3ull * 0x10000);
    EXPECT_EQ(slice.item_count, 50u);
    EXPECT_EQ(slice.first_item, 70000u);

    decl.clear();
    EXPECT_EQ(decl.parameter_count, 0u);
    EXPECT_EQ(decl.item_count, 0u);
}

// A pool and a job manager over the fixture's locked allocator; tests choose the worker count.
class JobManagerTest : public test::ThreadingTest {
protected:
    void start(u32 workers)
    {
        m_pool.emplace(m_locked, workers, m_registry, 0);
        m_jobs.emplace(m_locked, *m_pool);
    }
    void TearDown() override
    {
        m_jobs.reset();
        m_pool.reset();
    }

    std::optional<ThreadPool> m_pool;
    std::optional<JobManager> m_jobs;
};

struct SliceSeen {
    std::uintptr_t per_item;
    std::uintptr_t per_job;
    u32 first_item;
    u32 item_count;
    u32 thread_id;
};

void note_slice(JobDecl *slice)
{
    // Parameter 2 is an array of SliceSeen, one per job (kind 4): each job writes its own element.
    *slice->at<SliceSeen>(2, 0) = {reinterpret_cast<std::uintptr_t>(slice->parameters[0].pointer),
                                   reinterpret_cast<std::uintptr_t>(slice->parameters[1].pointer), slice->first_item,
                                   slice->item_count, current_thread_id()};
}

TEST_F(JobManagerTest, KernelsGetSlicedPointersAndWithoutWorkersRunOnTheWaitingThread)
{
    start(0);
    u32 items[100];
    u64 per_job[3];
    SliceSeen seen[3] = {};
    JobDecl decl("slices");
    decl.set_kernel(note_slice);
    decl.set_parameter(0, {items, sizeof(u32)}, 0);
    decl.set_parameter(1, {per_job, sizeof(u64)}, JOB_PARAMETER_PER_JOB);
    decl.set_parameter(2, {seen, sizeof(SliceSeen)}, JOB_PARAMETER_PER_JOB);
    decl.set_item_count(100);
    const i32 id = m_jobs->run(decl, {3, 1, 1});
    EXPECT_EQ(id, 0);
    m_jobs->wait(id);
    const struct {
        u32 first, count;
    } expected[] = {{0, 34}, {34, 34}, {68, 32}};
    for (u32 j = 0; j < 3; ++j) {
        EXPECT_EQ(seen[j].per_item, reinterpret_cast<std::uintptr_t>(&items[expected[j].first])) << j;
        EXPECT_EQ(seen[j].per_job, reinterpret_cast<std::uintptr_t>(&per_job[j])) << j;
        EXPECT_EQ(seen[j].first_item, expected[j].first) << j;
        EXPECT_EQ(seen[j].item_count, expected[j].count) << j;
        EXPECT_EQ(seen[j].thread_id, current_thread_id()) << "with no workers the waiter runs every job";
    }
    EXPECT_EQ(m_jobs->group_count(), 0u);
}

void count_items(JobDecl *slice)
{
    for (u32 i = 0; i < slice->item_count; ++i)
        *slice->at<u32>(0, i) += 1;
}

TEST_F(JobManagerTest, NothingToRunAnswersMinusOneAndIdsAreConsecutive)
{
    start(2);
    u32 items[2][64] = {};
    JobDecl decl("count");
    decl.set_kernel(count_items);
    decl.set_parameter(0, {items[0], sizeof(u32)}, 0);
    EXPECT_EQ(m_jobs->run(decl, {0, 1, 1}), -1) << "0 items";
    m_jobs->wait(-1);
    decl.set_item_count(64);
    const i32 first = m_jobs->run(decl, {4, 1, 1});
    decl.set_parameter(0, {items[1], sizeof(u32)}, 0);
    const i32 second = m_jobs->run(decl, {8, 1, 1});
    EXPECT_EQ(second, first + 1);
    m_jobs->wait(second); // either order
    m_jobs->wait(first);
    for (const auto &group_items : items)
        for (u32 value : group_items)
            EXPECT_EQ(value, 1u);
    m_jobs->wait(first); // waited already: at once
    m_jobs->wait(12345); // never issued
    EXPECT_EQ(m_jobs->group_count(), 0u);

    JobDecl no_kernel("no kernel");
    no_kernel.set_item_count(10);
    EXPECT_EQ(m_jobs->run(no_kernel, {0, 1, 1}), -1);
    EXPECT_EQ(failed_asserts().size(), 1u);
}

// A kernel that holds its job until released, so a test can see who waits meanwhile.
struct Hold {
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

void hold_kernel(JobDecl *slice)
{
    Hold *hold = slice->at<Hold>(0, 0);
    hold->started = true;
    while (!hold->release.load())
        std::this_thread::yield();
    hold->finished = true;
}

TEST_F(JobManagerTest, TwoThreadsWaitingOnOneGroupBothReturnOnlyAfterItEnded)
{
    start(0);
    Hold hold;
    JobDecl decl("hold");
    decl.set_kernel(hold_kernel);
    decl.set_parameter(0, {&hold, 0}, JOB_PARAMETER_PER_JOB);
    decl.set_item_count(1);
    const i32 id = m_jobs->run(decl, {0, 1, 1});
    std::atomic<int> returned{0};
    auto waiter = [&] {
        m_jobs->wait(id);
        EXPECT_TRUE(hold.finished.load()) << "a wait returned while the job still ran";
        returned.fetch_add(1);
    };
    std::thread first(waiter); // runs the job itself (no workers)
    ASSERT_TRUE(test::wait_until([&] { return hold.started.load(); }));
    std::thread second(waiter); // arrives while the job runs
    ASSERT_TRUE(test::wait_until([&] { return m_jobs->waiting_threads(id) == 2; }));
    EXPECT_EQ(returned.load(), 0);
    hold.release = true;
    first.join();
    second.join();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_EQ(m_jobs->group_count(), 0u) << "freed once, by the last waiter";
}

struct Dependent {
    Hold *dependency;
    std::atomic<bool> ran{false};
    std::atomic<bool> saw_dependency_finished{false};
};

void dependent_kernel(JobDecl *slice)
{
    Dependent *dependent = slice->at<Dependent>(0, 0);
    dependent->saw_dependency_finished = dependent->dependency->finished.load();
    dependent->ran = true;
}

TEST_F(JobManagerTest, DependentJobsWaitForTheirDependencyEvenWhileOthersWaitOnIt)
{
    start(0);
    Hold hold;
    JobDecl first("first");
    first.set_kernel(hold_kernel);
    first.set_parameter(0, {&hold, 0}, JOB_PARAMETER_PER_JOB);
    first.set_item_count(1);
    const i32 first_id = m_jobs->run(first, {0, 1, 1});

    // Someone is already waiting on the dependency (and runs it) when the dependent job starts.
    std::thread owner([&] { m_jobs->wait(first_id); });
    ASSERT_TRUE(test::wait_until([&] { return hold.started.load(); }));

    Dependent dependent{&hold};
    JobDecl second("second");
    second.set_kernel(dependent_kernel);
    second.set_parameter(0, {&dependent, 0}, JOB_PARAMETER_PER_JOB);
    second.set_item_count(1);
    second.dependency_group = first_id;
    const i32 second_id = m_jobs->run(second, {0, 1, 1});
    std::thread runner([&] { m_jobs->wait(second_id); }); // takes the dependent job, which waits on `first`
    ASSERT_TRUE(test::wait_until([&] { return m_jobs->waiting_threads(first_id) == 2; }));
    EXPECT_FALSE(dependent.ran.load());
    hold.release = true;
    runner.join();
    owner.join();
    EXPECT_TRUE(dependent.ran.load());
    EXPECT_TRUE(dependent.saw_dependency_finished.load());
}

TEST_F(JobManagerTest, DestructionWaitsForGroupsNeverWaitedOn)
{
    start(0);
    u32 items[40] = {};
    JobDecl decl("count");
    decl.set_kernel(count_items);
    decl.set_parameter(0, {items, sizeof(u32)}, 0);
    decl.set_item_count(40);
    m_jobs->run(decl, {4, 1, 1});
    m_jobs->run(decl, {0, 1, 1});
    EXPECT_EQ(m_jobs->group_count(), 2u);
    m_jobs.reset();
    for (u32 value : items)
        EXPECT_EQ(value, 2u);
}

// Each job notes its group's letter in the order the jobs start.
struct OrderLog {
    std::mutex mutex;
    std::string order;
};

struct Lettered {
    OrderLog *log;
    char letter;
};

void note_letter(JobDecl *slice)
{
    Lettered *lettered = slice->at<Lettered>(0, 0);
    std::lock_guard<std::mutex> guard(lettered->log->mutex);
    for (u32 i = 0; i < slice->item_count; ++i)
        lettered->log->order += char(lettered->letter + slice->first_item + i);
}

TEST_F(JobManagerTest, WithoutWorkersAWaitRunsEarlierGroupsFirstAndEachGroupInItemOrder)
{
    start(0);
    OrderLog log;
    Lettered a{&log, 'a'}, k{&log, 'k'};
    JobDecl first("first"), second("second");
    first.set_kernel(note_letter);
    first.set_parameter(0, {&a, 0}, 0);
    first.set_item_count(4);
    second.set_kernel(note_letter);
    second.set_parameter(0, {&k, 0}, 0);
    second.set_item_count(3);
    const i32 first_id = m_jobs->run(first, {0, 1, 1});
    const i32 second_id = m_jobs->run(second, {0, 1, 1});
    m_jobs->wait(second_id); // the queue holds the first group's work ahead of the second's
    EXPECT_EQ(log.order, "abcdklm");
    m_jobs->wait(first_id);
    EXPECT_EQ(m_jobs->group_count(), 0u);
}

// Every job of the group holds until all of them have started: the group ends only if each worker runs one of
// them at the same time, without the main thread's help.
TEST_F(JobManagerTest, TheWorkersJoinAGroupWithoutAWaiter)
{
    constexpr u32 WORKERS = 4;
    start(WORKERS);
    std::atomic<u32> started{0};
    JobDecl decl("all together");
    decl.set_kernel([](JobDecl *slice) {
        std::atomic<u32> *count = slice->at<std::atomic<u32>>(0, 0);
        count->fetch_add(1);
        while (count->load() < WORKERS)
            std::this_thread::yield();
    });
    decl.set_parameter(0, {&started, 0}, 0);
    decl.set_item_count(WORKERS);
    const i32 id = m_jobs->run(decl, {0, 1, 1});
    EXPECT_TRUE(test::wait_until([&] { return started.load() == WORKERS; }));
    m_jobs->wait(id);
}

// A group of one job sits in the running thread's own queue; when that thread does not wait, a worker runs it.
TEST_F(JobManagerTest, AWorkerRunsAOneJobGroupItsThreadDoesNotWaitFor)
{
    start(2);
    std::atomic<u32> ran_on{0};
    JobDecl decl("one");
    decl.set_kernel([](JobDecl *slice) { slice->at<std::atomic<u32>>(0, 0)->store(current_thread_id()); });
    decl.set_parameter(0, {&ran_on, 0}, 0);
    decl.set_item_count(1);
    const i32 id = m_jobs->run(decl, {0, 1, 1});
    EXPECT_TRUE(test::wait_until([&] { return ran_on.load() != 0; }));
    EXPECT_NE(ran_on.load(), current_thread_id());
    m_jobs->wait(id);
    EXPECT_EQ(m_jobs->group_count(), 0u);
}

// A thread waiting on a later group runs an earlier group's helper, which queues another; the earlier group ends
// before that one runs, and the workers are busy. The manager must not go before that helper has run.
TEST_F(JobManagerTest, DestructionRunsHelpersStillQueuedForEndedGroups)
{
    constexpr u32 WORKERS = 2;
    start(WORKERS);
    std::atomic<bool> release{false};
    std::atomic<u32> holding{0};
    struct Flags {
        std::atomic<bool> *release;
        std::atomic<u32> *holding;
    } flags{&release, &holding};
    const ThreadPoolTask hold{[](void *data) {
                                  Flags *f = static_cast<Flags *>(data);
                                  f->holding->fetch_add(1);
                                  while (!f->release->load())
                                      std::this_thread::yield();
                              },
                              &flags, "hold"};
    const ThreadPoolTask holds[WORKERS] = {hold, hold};
    m_pool->add_tasks(holds, WORKERS, 0);
    ASSERT_TRUE(test::wait_until([&] { return holding.load() == WORKERS; }));
    u32 items[2][16] = {};
    JobDecl decl("count");
    decl.set_kernel(count_items);
    decl.set_item_count(16);
    decl.set_parameter(0, {items[0], sizeof(u32)}, 0);
    const i32 earlier = m_jobs->run(decl, {0, 1, 1});
    decl.set_parameter(0, {items[1], sizeof(u32)}, 0);
    const i32 later = m_jobs->run(decl, {0, 1, 1});
    m_jobs->wait(later);
    m_jobs->wait(earlier);
    EXPECT_GT(m_pool->queued_tasks(), 0u) << "a helper of an ended group is still queued";
    m_jobs.reset();
    EXPECT_EQ(m_pool->queued_tasks(), 0u);
    release = true;
    m_pool.reset(); // joins the workers before the flags they read go
    for (const auto &group_items : items)
        for (u32 value : group_items)
            EXPECT_EQ(value, 1u);
}

// While the workers are kept busy, the waiting thread ends every group alone: the helpers it leaves on the
// shared queue stay bounded, however many groups it runs.
TEST_F(JobManagerTest, HelpersLeftForBusyWorkersStayBounded)
{
    constexpr u32 WORKERS = 2;
    start(WORKERS);
    std::atomic<bool> release{false};
    std::atomic<u32> holding{0};
    struct Flags {
        std::atomic<bool> *release;
        std::atomic<u32> *holding;
    } flags{&release, &holding};
    const ThreadPoolTask hold{[](void *data) {
                                  Flags *f = static_cast<Flags *>(data);
                                  f->holding->fetch_add(1);
                                  while (!f->release->load())
                                      std::this_thread::yield();
                              },
                              &flags, "hold"};
    const ThreadPoolTask holds[WORKERS] = {hold, hold};
    m_pool->add_tasks(holds, WORKERS, 0);
    ASSERT_TRUE(test::wait_until([&] { return holding.load() == WORKERS; }));
    u32 items[16] = {};
    JobDecl decl("count");
    decl.set_kernel(count_items);
    decl.set_item_count(16);
    decl.set_parameter(0, {items, sizeof(u32)}, 0);
    for (u32 run = 0; run < 100; ++run)
        m_jobs->wait(m_jobs->run(decl, {0, 1, 1}));
    EXPECT_LE(m_pool->queued_tasks(), 2 * WORKERS + 2);
    release = true;
    m_jobs.reset();
    m_pool.reset(); // joins the workers before the flags they read go
    for (u32 value : items)
        EXPECT_EQ(value, 100u);
}

TEST_F(JobManagerTest, OutOfRangeParameterSlotIsCaught)
{
    JobDecl decl("slots");
    EXPECT_EQ(decl.set_parameter(8, {nullptr, 4}, 0), NOT_FOUND);
    EXPECT_EQ(decl.parameter_count, 0u);
    EXPECT_EQ(failed_asserts().size(), 1u);
}

// Many runs of random sizes and splits, from two threads at once: every item must be written exactly once. Run it
// under ThreadSanitizer too: a kernel writing outside its items, a done flag read before the kernel's writes are
// visible, or a group freed under a waiter shows as a race.
void run_stress(JobManager &jobs, u32 runs, u32 seed)
{
    std::mt19937 random(seed);
    std::vector<u8> items;
    for (u32 run = 0; run < runs; ++run) {
        const u32 n = random() % 700;
        const JobSplit split{i32(random() % 24), i32(random() % 40), u32(1 + random() % 8)};
        items.assign(n, 0);
        JobDecl decl("stress");
        decl.set_kernel([](JobDecl *slice) {
            for (u32 i = 0; i < slice->item_count; ++i)
                *slice->at<u8>(0, i) += 1;
        });
        decl.set_parameter(0, {items.data(), 1}, 0);
        decl.set_item_count(n);
        const i32 id = jobs.run(decl, split);
        ASSERT_EQ(id == -1, n == 0);
        jobs.wait(id);
        for (u32 i = 0; i < n; ++i)
            ASSERT_EQ(items[i], 1u) << "run " << run << " item " << i << " of " << n;
    }
}

TEST_F(JobManagerTest, StressEveryItemWrittenExactlyOnce)
{
    constexpr u32 RUNS = 5000; // per producer: 10,000 runs for each worker count
    struct Case {
        u32 workers;
    };
    const Case cases[] = {
        {0}, // 2-processor machines: everything on the waiting threads
        {6}, // more workers than CI has processors
    };
    for (const Case &c : cases) {
        start(c.workers);
        std::thread other([&] { run_stress(*m_jobs, RUNS, 2 + c.workers); });
        run_stress(*m_jobs, RUNS, 1 + c.workers);
        other.join();
        EXPECT_EQ(m_jobs->group_count(), 0u);
        TearDown();
    }
}

} // namespace
} // namespace ironfern
