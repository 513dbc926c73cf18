#include "foundation/thread_pool.h"

#include "foundation/event.h"
#include "foundation/thread_context.h"
#include "support/wait_until.h"
#include "threading_fixture.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

// Tasks that note the order they ran in and the thread they ran on.
struct Recorder {
    std::mutex mutex;
    std::string order;
    std::vector<u32> threads;
    std::atomic<i32> ran{0};
};

struct Mark {
    Recorder *recorder;
    char letter;
};

void record_mark(void *data)
{
    Mark *mark = static_cast<Mark *>(data);
    {
        std::lock_guard<std::mutex> guard(mark->recorder->mutex);
        mark->recorder->order += mark->letter;
        mark->recorder->threads.push_back(current_thread_id());
    }
    mark->recorder->ran.fetch_add(1, std::memory_order_release);
}

ThreadPoolTask mark_task(Mark &mark)
{
    return {record_mark, &mark, "mark"};
}

using ThreadPoolTest = test::ThreadingTest;

TEST_F(ThreadPoolTest, WithoutWorkersEveryTaskRunsOnTheWaitingThreadInQueueOrder)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    EXPECT_EQ(pool.worker_count(), 0u);
    Recorder recorder;
    std::vector<Mark> marks;
    for (char c = 'a'; c <= 'z'; ++c)
        marks.push_back({&recorder, c});
    std::vector<ThreadPoolTask> tasks;
    for (Mark &mark : marks)
        tasks.push_back(mark_task(mark));
    pool.add_tasks(tasks.data(), u32(tasks.size()), 0);
    EXPECT_EQ(recorder.ran.load(), 0) << "no worker may run them";
    pool.wait_for(recorder.ran, 0);
    for (i32 ran; (ran = recorder.ran.load()) < 26;)
        pool.wait_for(recorder.ran, ran);
    EXPECT_EQ(recorder.order, "abcdefghijklmnopqrstuvwxyz");
    for (u32 id : recorder.threads)
        EXPECT_EQ(id, current_thread_id());
}

TEST_F(ThreadPoolTest, FrontBatchRunsInItsOrderBeforeEverythingQueued)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    Recorder recorder;
    Mark x{&recorder, 'X'}, y{&recorder, 'Y'}, a{&recorder, 'A'}, b{&recorder, 'B'}, c{&recorder, 'C'};
    const ThreadPoolTask back[] = {mark_task(x), mark_task(y)};
    const ThreadPoolTask front[] = {mark_task(a), mark_task(b), mark_task(c)};
    pool.add_tasks(back, 2, 0);
    pool.add_tasks(front, 3, 1);
    pool.add_tasks(back, 0, 1); // nothing
    while (pool.run_one_task()) {
    }
    EXPECT_EQ(recorder.order, "ABCXY");
    EXPECT_FALSE(pool.run_one_task()) << "an empty queue answers false";
}

TEST_F(ThreadPoolTest, SeventeenthTaskGrowsTheRingAndKeepsTheOrderWithTheHeadInside)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    EXPECT_EQ(pool.ring_size(), 0u);
    Recorder recorder;
    std::vector<Mark> marks;
    for (char c = 'a'; c < 'a' + 20; ++c)
        marks.push_back({&recorder, c});
    // Three tasks in and two run: the front now sits at slot 2.
    const ThreadPoolTask first[] = {mark_task(marks[0]), mark_task(marks[1]), mark_task(marks[2])};
    pool.add_tasks(first, 3, 0);
    EXPECT_EQ(pool.ring_size(), 16u);
    pool.run_one_task();
    pool.run_one_task();
    std::vector<ThreadPoolTask> more;
    for (int i = 3; i < 18; ++i)
        more.push_back(mark_task(marks[i]));
    pool.add_tasks(more.data(), 15, 0); // 16 queued: full, wrapped around
    EXPECT_EQ(pool.ring_size(), 16u);
    ThreadPoolTask seventeenth = mark_task(marks[18]);
    pool.add_tasks(&seventeenth, 1, 0);
    EXPECT_EQ(pool.ring_size(), 32u);
    EXPECT_EQ(pool.queued_tasks(), 17u);
    while (pool.run_one_task()) {
    }
    EXPECT_EQ(recorder.order, "abcdefghijklmnopqrs");
}

TEST_F(ThreadPoolTest, WaitForReturnsAtOnceWhenTheCounterAlreadyDiffers)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    Recorder recorder;
    Mark mark{&recorder, 'a'};
    ThreadPoolTask task = mark_task(mark);
    pool.add_tasks(&task, 1, 0);
    std::atomic<i32> counter{5};
    pool.wait_for(counter, 4);
    EXPECT_EQ(pool.queued_tasks(), 1u) << "no task runs when there is nothing to wait for";
    pool.run_one_task();
}

TEST_F(ThreadPoolTest, WorkersRunEveryTaskExactlyOnce)
{
    ThreadPool pool(m_locked, 4, m_registry, 0);
    EXPECT_EQ(pool.worker_count(), 4u);
    constexpr u32 TASKS = 2000;
    std::vector<std::atomic<u32>> runs(TASKS);
    std::atomic<i32> remaining{i32(TASKS)};
    struct Item {
        std::atomic<u32> *runs;
        std::atomic<i32> *remaining;
    };
    std::vector<Item> items(TASKS);
    std::vector<ThreadPoolTask> tasks(TASKS);
    for (u32 i = 0; i < TASKS; ++i) {
        items[i] = {&runs[i], &remaining};
        tasks[i] = {[](void *data) {
                        Item *item = static_cast<Item *>(data);
                        item->runs->fetch_add(1);
                        item->remaining->fetch_sub(1, std::memory_order_release);
                    },
                    &items[i], "count"};
    }
    // Batches at both ends, from two producers.
    std::thread producer([&] { pool.add_tasks(tasks.data(), TASKS / 2, 0); });
    pool.add_tasks(tasks.data() + TASKS / 2, TASKS / 2, 1);
    producer.join();
    // One read per round: a second read for wait_for's value could already see 0, and would then wait for a
    // change that never comes.
    for (i32 left; (left = remaining.load(std::memory_order_acquire)) != 0;)
        pool.wait_for(remaining, left);
    for (u32 i = 0; i < TASKS; ++i)
        ASSERT_EQ(runs[i].load(), 1u) << i;
}

// A worker takes several tasks of a long queue at once: the first of them waits for the second, which only that
// worker can then run (the launching thread runs none). Without the worker running its taken tasks while it waits,
// this never ends.
TEST_F(ThreadPoolTest, ATaskThatWaitsForOneTakenWithItRunsIt)
{
    ThreadPool pool(m_locked, 1, m_registry, 0);
    constexpr u32 TASKS = 64;
    struct Shared {
        ThreadPool *pool;
        std::atomic<i32> second_done{0};
        std::atomic<u32> finished{0};
    } shared{&pool};
    std::vector<ThreadPoolTask> tasks(TASKS);
    tasks[0] = {[](void *data) {
                    Shared *s = static_cast<Shared *>(data);
                    s->pool->wait_for(s->second_done, 0);
                    s->finished.fetch_add(1, std::memory_order_release);
                },
                &shared, "waits"};
    tasks[1] = {[](void *data) {
                    Shared *s = static_cast<Shared *>(data);
                    s->second_done.store(1, std::memory_order_release);
                    s->finished.fetch_add(1, std::memory_order_release);
                },
                &shared, "second"};
    for (u32 i = 2; i < TASKS; ++i)
        tasks[i] = {[](void *data) { static_cast<Shared *>(data)->finished.fetch_add(1, std::memory_order_release); },
                    &shared, "plain"};
    pool.add_tasks(tasks.data(), TASKS, 0);
    EXPECT_TRUE(test::wait_until([&] { return shared.finished.load(std::memory_order_acquire) == TASKS; }));
}

TEST_F(ThreadPoolTest, WorkersTakeDenseThreadIndicesFromZero)
{
    constexpr u32 WORKERS = 3;
    assign_thread_index(); // taken before the pool: the pool starts the count again
    // One task per worker, each held until all have started, so each runs on a different worker. The workers
    // still read the count after the test has seen it complete, so it outlives the pool.
    struct Shared {
        std::atomic<u32> started{0};
        std::mutex mutex;
        std::vector<i32> indices;
    } shared;
    ThreadPool pool(m_locked, WORKERS, m_registry, 0);
    std::vector<ThreadPoolTask> tasks(WORKERS, {[](void *data) {
                                                    Shared *s = static_cast<Shared *>(data);
                                                    {
                                                        std::lock_guard<std::mutex> guard(s->mutex);
                                                        s->indices.push_back(thread_index());
                                                    }
                                                    s->started.fetch_add(1);
                                                    while (s->started.load() < WORKERS)
                                                        std::this_thread::yield();
                                                },
                                                &shared, "index"});
    pool.add_tasks(tasks.data(), WORKERS, 0);
    ASSERT_TRUE(test::wait_until([&] { return shared.started.load() == WORKERS; }));
    std::sort(shared.indices.begin(), shared.indices.end());
    EXPECT_EQ(shared.indices, (std::vector<i32>{0, 1, 2}));
}

TEST_F(ThreadPoolTest, RunUntilRunsTasksThenSleepsUntilTheEventIsSet)
{
    struct Case {
        bool manual_reset;
    };
    const Case cases[] = {
        {true},  // like the renderer's has-data event
        {false}, // an automatic-reset event: its wait takes the set, which must still end run_until
    };
    for (const Case &c : cases) {
        ThreadPool pool(m_locked, 0, m_registry, 0);
        Event event(c.manual_reset, false, "test run_until");
        Recorder recorder;
        Mark a{&recorder, 'a'}, b{&recorder, 'b'};
        const ThreadPoolTask tasks[] = {mark_task(a), mark_task(b)};
        pool.add_tasks(tasks, 2, 0);
        std::thread setter([&] {
            // Set only once the tasks ran and the caller sleeps on the event.
            EXPECT_TRUE(test::wait_until([&] { return event_waiting_threads(event.handle()) == 1; }));
            event.set();
        });
        pool.run_until(event);
        setter.join();
        EXPECT_EQ(recorder.order, "ab") << c.manual_reset;
    }
}

TEST_F(ThreadPoolTest, RunUntilReturnsAtOnceWhenTheEventIsSet)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    Event event(true, true, "test set");
    Recorder recorder;
    Mark a{&recorder, 'a'};
    ThreadPoolTask task = mark_task(a);
    pool.add_tasks(&task, 1, 0);
    pool.run_until(event);
    EXPECT_EQ(recorder.ran.load(), 0);
    pool.run_one_task();
}

TEST_F(ThreadPoolTest, DestroyingWithTasksQueuedJoinsEveryWorkerAndDropsTheRest)
{
    std::atomic<bool> release{false};
    std::atomic<u32> holding{0};
    std::atomic<u32> ran_after{0};
    // The workers read the flags until the pool joins them, so the flags outlive the pool.
    std::pair<std::atomic<bool> *, std::atomic<u32> *> flags{&release, &holding};
    {
        ThreadPool pool(m_locked, 2, m_registry, 0);
        auto hold = [](void *data) {
            auto *flags = static_cast<std::pair<std::atomic<bool> *, std::atomic<u32> *> *>(data);
            flags->second->fetch_add(1);
            while (!flags->first->load())
                std::this_thread::yield();
        };
        const ThreadPoolTask holds[] = {{hold, &flags, "hold"}, {hold, &flags, "hold"}};
        pool.add_tasks(holds, 2, 0);
        ASSERT_TRUE(test::wait_until([&] { return holding.load() == 2; })) << "both workers are busy";
        std::vector<ThreadPoolTask> queued(
            50, {[](void *data) { static_cast<std::atomic<u32> *>(data)->fetch_add(1); }, &ran_after, "late"});
        pool.add_tasks(queued.data(), 50, 0);
        EXPECT_EQ(m_registry.record_count(), 3u);
        release = true; // the workers may or may not reach the queued tasks before they see the stop
    }
    EXPECT_EQ(m_registry.record_count(), 1u) << "every worker was joined";
    EXPECT_LE(ran_after.load(), 50u);
}

TEST_F(ThreadPoolTest, TasksLeftInAPoolWithoutWorkersAreDroppedUnrun)
{
    std::atomic<u32> ran{0};
    {
        ThreadPool pool(m_locked, 0, m_registry, 0);
        std::vector<ThreadPoolTask> queued(
            40, {[](void *data) { static_cast<std::atomic<u32> *>(data)->fetch_add(1); }, &ran, "dropped"});
        pool.add_tasks(queued.data(), 40, 0);
        EXPECT_EQ(pool.queued_tasks(), 40u);
    }
    EXPECT_EQ(ran.load(), 0u);
}

TEST_F(ThreadPoolTest, RefusedWorkersLeaveASmallerPoolThatStillRunsTasks)
{
    refuse_thread_starts(2);
    ThreadPool pool(m_locked, 3, m_registry, 0);
    EXPECT_EQ(pool.worker_count(), 1u);
    EXPECT_EQ(errors().size(), 2u);
    Recorder recorder;
    Mark a{&recorder, 'a'};
    ThreadPoolTask task = mark_task(a);
    pool.add_tasks(&task, 1, 0);
    pool.wait_for(recorder.ran, 0);
    EXPECT_EQ(recorder.order, "a");
}

// A thread's own tasks run first when it waits, in their order; other threads take them when nothing else is
// queued; a full own queue sends the rest to the shared queue's back.
TEST_F(ThreadPoolTest, OwnTasksRunFirstOnTheirThreadAndOthersTakeThemWhenNothingElseIsQueued)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    Recorder recorder;
    std::vector<Mark> marks;
    for (char c = 'a'; c <= 'z'; ++c)
        marks.push_back({&recorder, c});
    const ThreadPoolTask shared[] = {mark_task(marks[23]), mark_task(marks[24])}; // x, y
    pool.add_tasks(shared, 2, 0);
    pool.add_local_task(mark_task(marks[0]));
    pool.add_local_task(mark_task(marks[1]));
    EXPECT_EQ(pool.queued_tasks(), 4u);
    while (pool.run_one_task()) {
    }
    EXPECT_EQ(recorder.order, "abxy");

    recorder.order.clear();
    for (u32 i = 0; i < ThreadPool::LOCAL_QUEUE_CAPACITY; ++i)
        pool.add_local_task(mark_task(marks[i % 2]));
    pool.add_local_task(mark_task(marks[25])); // z: the own queue is full
    EXPECT_EQ(pool.queued_tasks(), ThreadPool::LOCAL_QUEUE_CAPACITY + 1);
    u32 taken_elsewhere = 0;
    std::thread other([&] {
        while (pool.run_one_task())
            ++taken_elsewhere;
    });
    other.join();
    EXPECT_EQ(taken_elsewhere, ThreadPool::LOCAL_QUEUE_CAPACITY + 1);
    EXPECT_EQ(recorder.order.size(), ThreadPool::LOCAL_QUEUE_CAPACITY + 1u);
    EXPECT_EQ(recorder.order.front(), 'z') << "the other thread takes the shared queue before another's own tasks";
    EXPECT_FALSE(pool.run_one_task());
}

// A task its thread leaves in its own queue (it does not wait) is taken by a worker, also after every worker
// has gone to sleep.
TEST_F(ThreadPoolTest, WorkersTakeOwnTasksTheirThreadLeaves)
{
    ThreadPool pool(m_locked, 2, m_registry, 0);
    for (int round = 0; round < 2; ++round) {
        Recorder recorder;
        Mark a{&recorder, 'a'};
        pool.add_local_task(mark_task(a));
        ASSERT_TRUE(test::wait_until([&] { return recorder.ran.load() == 1; })) << round;
        {
            std::lock_guard<std::mutex> guard(recorder.mutex);
            EXPECT_NE(recorder.threads[0], current_thread_id());
        }
        // The next round's task meets sleeping workers.
        ASSERT_TRUE(test::wait_until([&] { return pool.sleeping_workers() == 2; })) << round;
    }
}

TEST_F(ThreadPoolTest, DefaultWorkerCountLeavesTwoProcessors)
{
    const u32 processors = processor_count();
    EXPECT_EQ(ThreadPool::default_worker_count(), processors > 2 ? processors - 2 : 0);
}

} // namespace
} // namespace ironfern
