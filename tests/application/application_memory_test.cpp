// What the Application's long-lived systems cost in memory while they are used: work that runs every frame (jobs,
// pool batches, streamed file reads) must return every block it takes, and nothing of it may land on the static
// allocator, which never frees.
#include "application/application.h"

#include "application_fixture.h"
#include "foundation/allocator_registry.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/static_allocator.h"
#include "foundation/thread_context.h"
#include "foundation/thread_pool.h"
#include "resource/file_queue.h"
#include "resource/file_system.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace ironfern::application_test {
namespace application_memory {

constexpr u32 STREAMED_FILE_SIZE = 300 * 1024;

std::string streamed_file_bytes()
{
    std::string bytes(STREAMED_FILE_SIZE, '\0');
    for (u32 i = 0; i < STREAMED_FILE_SIZE; ++i)
        bytes[i] = char(i * 7 + i / 251);
    return bytes;
}

// Every live proxy's count of blocks, by address (names repeat: every world, every resource type has its own).
std::map<const ProxyAllocator *, std::pair<std::string, u64>> proxy_counts()
{
    std::map<const ProxyAllocator *, std::pair<std::string, u64>> counts;
    allocator_registry()->for_each([&](Allocator &allocator) {
        if (auto *proxy = dynamic_cast<ProxyAllocator *>(&allocator))
            counts[proxy] = {proxy->name() ? proxy->name() : "", proxy->live_blocks()};
        return true;
    });
    return counts;
}

void sum_items(JobDecl *slice)
{
    auto *total = static_cast<std::atomic<u64> *>(slice->parameters[0].pointer);
    total->fetch_add(slice->item_count, std::memory_order_relaxed);
}

void count_down(void *data) { static_cast<std::atomic<i32> *>(data)->fetch_sub(1, std::memory_order_acq_rel); }

class SystemsInUse {
public:
    explicit SystemsInUse(Application &app, ThreadPool &pool) : m_app(app), m_pool(pool) {}

    void run_jobs(u32 runs)
    {
        std::atomic<u64> total{0};
        JobDecl decl("memory test");
        decl.set_kernel(sum_items);
        decl.set_item_count(64);
        decl.set_parameter(0, {&total, 0}, JOB_PARAMETER_PER_JOB);
        for (u32 i = 0; i < runs; ++i) {
            i32 id = m_app.job_manager()->run(decl, {8, 1, 1});
            m_app.job_manager()->wait(id);
        }
        EXPECT_EQ(total.load(), u64(runs) * 64);
    }

    void run_pool_batches(u32 batches)
    {
        for (u32 b = 0; b < batches; ++b) {
            std::atomic<i32> left{8};
            ThreadPoolTask tasks[8];
            for (ThreadPoolTask &task : tasks)
                task = {count_down, &left, "memory test"};
            m_pool.add_tasks(tasks, 8, b % 2);
            for (i32 seen = left.load(); seen != 0; seen = left.load())
                m_pool.wait_for(left, seen);
        }
    }

    void stream_file(u32 reads, Allocator &allocator, const std::string &expected)
    {
        for (u32 r = 0; r < reads; ++r) {
            InputStreamOrError opened = m_app.data_file_system()->open_input("streamed.bin", allocator, true);
            ASSERT_TRUE(opened.stream) << opened.error;
            InputStream &stream = *opened.stream;
            u64 position = 0;
            bool same = true;
            for (;;) {
                stream.refill(1);
                const u32 n = stream.available();
                if (n == 0)
                    break;
                same = same && position + n <= expected.size() &&
                       std::memcmp(stream.cursor(), expected.data() + position, n) == 0;
                position += n;
                stream.advance(n);
            }
            EXPECT_TRUE(same) << "read " << r;
            EXPECT_EQ(position, expected.size()) << "read " << r;
        }
    }

private:
    Application &m_app;
    ThreadPool &m_pool;
};

TEST(ApplicationMemory, SystemsInUseReturnEveryBlockAndLeaveTheStaticAllocatorAlone)
{
    ApplicationFixture f;
    f.write_game("boot_package = \"boot\"\n");
    const std::string bytes = streamed_file_bytes();
    f.directory.write("streamed.bin", bytes);
    Application app(f.options({"--no-rendering"}), make_recording_game);
    app.initialise();
    ASSERT_NE(app.job_manager(), nullptr);
    ASSERT_NE(app.thread_pool(), nullptr);
    FileQueue *queue = file_queue();
    EXPECT_NE(queue, nullptr) << "the Application's file queue is the process's";
    ProxyAllocator streams("memory test streams", *default_allocator(), 1);
    SystemsInUse use(app, *app.thread_pool());

    // One round first: rings, pools of semaphores and spare buffers reach the size they keep.
    use.run_jobs(100);
    use.run_pool_batches(100);
    use.stream_file(4, streams, bytes);
    const u64 statics_before = application_static_allocator()->total_allocated();
    const auto proxies_before = proxy_counts();
    const u32 carried_out_before = queue ? queue->carried_out() : 0;

    use.run_jobs(10000);
    use.run_pool_batches(1000);
    use.stream_file(200, streams, bytes);

    EXPECT_EQ(application_static_allocator()->total_allocated(), statics_before);
    if (queue) {
        EXPECT_GT(queue->carried_out(), carried_out_before) << "the reads went through the file queue";
    }
    EXPECT_EQ(streams.live_blocks(), 0u);
    const auto proxies_after = proxy_counts();
    for (const auto &[proxy, before] : proxies_before) {
        auto after = proxies_after.find(proxy);
        ASSERT_NE(after, proxies_after.end()) << before.first;
        EXPECT_EQ(after->second.second, before.second) << before.first;
    }
}

// A read the stream starts ahead, while its owner never waits for it, can only be carried out by the worker.
TEST(ApplicationMemory, ReadThroughTheDataFileSystemRunsOnTheFileQueueWorker)
{
    ApplicationFixture f;
    f.write_game("boot_package = \"boot\"\n");
    const std::string bytes = streamed_file_bytes();
    f.directory.write("streamed.bin", bytes);
    Application app(f.options({"--no-rendering"}), make_recording_game);
    app.initialise();
    FileQueue *queue = file_queue();
    ASSERT_NE(queue, nullptr);
    ASSERT_TRUE(queue->has_worker());

    InputStreamOrError opened = app.data_file_system()->open_input("streamed.bin", app.allocator(), true);
    ASSERT_TRUE(opened.stream);
    const u32 carried_out_before = queue->carried_out();
    opened.stream->refill(0); // starts a read ahead and returns without waiting for it
    EXPECT_EQ(opened.stream->available(), 0u);
    // Polling completes a read only once the worker has carried it out; this thread never takes it on.
    ASSERT_TRUE(test::wait_until([&] { return opened.stream->ready(); }));
    EXPECT_GT(queue->carried_out(), carried_out_before);
    opened.stream->refill(1); // the bytes are there: nothing to wait for
    const u32 n = opened.stream->available();
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::memcmp(opened.stream->cursor(), bytes.data(), n), 0);
}

TEST(ApplicationMemory, MainThreadTakesAThreadIndexOnceThePoolIsBuilt)
{
    ApplicationFixture f;
    f.write_game("boot_package = \"boot\"\n");
    const ApplicationOptions &options = f.options({"--no-rendering"});
    i32 index_before = 0, index_after = -1;
    u32 workers = 0;
    // A thread of its own, so no earlier test can have given it an index.
    std::thread main_thread([&] {
        index_before = thread_index();
        Application app(options, make_recording_game);
        app.initialise();
        index_after = thread_index();
        workers = app.thread_pool()->worker_count();
    });
    main_thread.join();
    EXPECT_EQ(index_before, -1);
    EXPECT_GE(index_after, 0);
    EXPECT_LE(index_after, i32(workers)) << "indices are dense from 0: the workers' and the main thread's";
}

} // namespace application_memory
} // namespace ironfern::application_test
