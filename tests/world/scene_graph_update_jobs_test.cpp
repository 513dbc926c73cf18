#include "world/scene_graph_update_jobs.h"

#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/page_allocator.h"
#include "foundation/proxy_allocator.h"
#include "foundation/temp_memory_pool.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "scene/scene_graph.h"
#include "support/scene_graph_fixture.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <random>
#include <vector>

namespace ironfern {
namespace {

using test::same_bits;

// A pool with the asked number of workers and a job manager over a locked proxy of a leak-checking allocator;
// scratch memory of the test's thread comes from the same proxy.
class SceneGraphJobsTest : public ::testing::Test {
protected:
    SceneGraphJobsTest() { set_thread_temp_memory_sources(&locked, 4096, &locked); }
    ~SceneGraphJobsTest() override
    {
        graphs.clear();
        jobs.reset();
        job_manager.reset();
        pool.reset();
        destroy_thread_temp_memory_pools();
        // Later tests of the same program draw scratch from the sources memory start-up set, as before this one.
        if (PageAllocator *pages = page_allocator())
            set_thread_temp_memory_sources(pages, pages->page_unit() > 4096 ? pages->page_unit() : 4096,
                                           default_allocator());
    }

    void start(u32 workers)
    {
        jobs.reset();
        job_manager.reset();
        pool.reset();
        pool = std::make_unique<ThreadPool>(locked, workers, registry, 0);
        job_manager = std::make_unique<JobManager>(locked, *pool);
        jobs = std::make_unique<SceneGraphUpdateJobs>(*job_manager);
    }

    // count graphs of random sizes (every tenth empty) and links, every world matrix computed once, then some locals
    // changed and marked dirty. Linked nodes follow node 0..2 of parent_graph.
    void make_graphs(u32 count, u32 seed)
    {
        std::mt19937 random(seed);
        graphs.clear();
        for (u32 i = 0; i < count; ++i) {
            const u32 nodes = i % 10 == 9 ? 0 : 1 + random() % 70;
            graphs.push_back(std::make_unique<SceneGraph>(nodes, allocator));
            SceneGraph &g = *graphs.back();
            test::fill_random_graph(g, random, 3);
            g.parent_world = parent_graph.world;
            g.dirty.set_all();
            g.update();
            g.set_keep_last_world(i % 3 == 0);
            for (u32 n = 0; n < g.node_count; ++n)
                if (random() % 6 == 0) {
                    g.local[n].position.x += 1.0f;
                    g.mark_dirty(n);
                }
        }
    }

    std::vector<SceneGraph *> pointers()
    {
        std::vector<SceneGraph *> out;
        for (auto &g : graphs)
            out.push_back(g.get());
        return out;
    }

    test::TestAllocator allocator{"scene_graph_jobs"};
    ProxyAllocator locked{"scene_graph_jobs_locked", allocator, 1};
    ThreadRegistry registry{locked, "main"};
    std::unique_ptr<ThreadPool> pool;
    std::unique_ptr<JobManager> job_manager;
    std::unique_ptr<SceneGraphUpdateJobs> jobs;
    SceneGraph parent_graph{3, allocator};
    std::vector<std::unique_ptr<SceneGraph>> graphs;
};

TEST_F(SceneGraphJobsTest, TheJobsAreNamedAndRunsComeInFours)
{
    start(0);
    EXPECT_STREQ(jobs->update_job.name, "scene_graph_update_job");
    EXPECT_STREQ(jobs->update_linked_job.name, "scene_graph_update_linked_job");

    make_graphs(5, 1);
    std::vector<SceneGraph *> list = pointers();
    SceneGraph empty(0, allocator);
    list[2] = &empty;
    Array<BitArray> changed(allocator);
    jobs->run(list.data(), 5, changed, false);
    EXPECT_EQ(jobs->update_job.item_count, 8u) << "5 graphs and 3 nulls";
    ASSERT_EQ(changed.size(), 8u);
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(changed[i].bit_count(), i == 2 ? 0u : BitArray::bits_for_nodes(list[i]->node_count));
    for (u32 i = 5; i < 8; ++i)
        EXPECT_EQ(changed[i].bit_count(), 0u) << "a null item is skipped";

    Array<BitArray> none(allocator);
    jobs->run(list.data(), 0, none, false);
    EXPECT_EQ(jobs->update_job.item_count, 0u);
    EXPECT_EQ(none.size(), 0u);
    jobs->run_linked(nullptr, 0, none);
    EXPECT_EQ(job_manager->group_count(), 0u);
}

TEST_F(SceneGraphJobsTest, TheKernelSkipsNullItems)
{
    make_graphs(1, 2);
    SceneGraph *items[4] = {nullptr, graphs[0].get(), nullptr, nullptr};
    Array<BitArray> changed(allocator);
    changed.resize(4);
    changed[1].resize(BitArray::bits_for_nodes(graphs[0]->node_count));
    u32 save = 1;
    JobDecl decl("scene_graph_update_job");
    decl.set_parameter(0, {items, sizeof(SceneGraph *)}, 0);
    decl.set_parameter(1, {changed.data(), sizeof(BitArray)}, 1);
    decl.set_parameter(2, {&save, 0}, 3);
    decl.set_item_count(4);
    scene_graph_update_job_kernel(&decl);
    EXPECT_FALSE(graphs[0]->dirty.any());
}

TEST_F(SceneGraphJobsTest, LastWorldMatricesAreSavedOnlyWhenTheFlagIsFalse)
{
    start(2);
    make_graphs(1, 3);
    SceneGraph &g = *graphs[0];
    g.set_keep_last_world(false);
    g.set_keep_last_world(true);
    ASSERT_GT(g.node_count, 0u);
    g.local[0].position.y += 2.0f;
    g.mark_dirty(0);
    const std::vector<Matrix4x4> last_before(g.last_world, g.last_world + g.node_count);
    SceneGraph *list[1] = {&g};
    Array<BitArray> changed(allocator);

    jobs->run(list, 1, changed, true);
    for (u32 i = 0; i < g.node_count; ++i)
        EXPECT_TRUE(same_bits(g.last_world[i], last_before[i])) << "node " << i;

    const std::vector<Matrix4x4> after_first(g.world, g.world + g.node_count);
    g.mark_dirty(0);
    jobs->run(list, 1, changed, false);
    for (u32 i = 0; i < g.node_count; ++i)
        EXPECT_TRUE(same_bits(g.last_world[i], after_first[i])) << "node " << i;
}

TEST_F(SceneGraphJobsTest, ResultsAreBitIdenticalWithAndWithoutWorkers)
{
    parent_graph.links[0] = make_link(0, 0);
    parent_graph.links[1] = make_link(1, 0);
    parent_graph.links[2] = make_link(1, 1);
    for (u32 i = 0; i < 3; ++i)
        parent_graph.local[i] = test::pose({0.0f, 1.0f, 1.0f}, f32(i), {f32(i), 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f});
    parent_graph.dirty.set_all();
    parent_graph.update();

    struct Outcome {
        std::vector<std::vector<Matrix4x4>> worlds;
        std::vector<std::vector<u32>> changed;
        std::vector<std::vector<u32>> linked_changed;
    };
    auto outcome_with = [&](u32 workers) {
        start(workers);
        make_graphs(203, 7);
        std::vector<SceneGraph *> list = pointers();
        Array<BitArray> changed(allocator);
        jobs->run(list.data(), 150, changed, false);
        // The rest as linked units, their changed bits at scattered positions of the linked list.
        std::vector<LinkedSceneGraph> linked;
        for (u32 i = 150; i < 203; ++i)
            linked.push_back({list[i], (i * 7) % 53});
        Array<BitArray> linked_changes(allocator);
        linked_changes.resize(53);
        jobs->run_linked(linked.data(), u32(linked.size()), linked_changes);
        Outcome o;
        for (SceneGraph *g : list)
            o.worlds.emplace_back(g->world, g->world + g->node_count);
        for (const BitArray &b : changed)
            o.changed.emplace_back(b.words(), b.words() + b.word_count());
        for (const BitArray &b : linked_changes)
            o.linked_changed.emplace_back(b.words(), b.words() + b.word_count());
        return o;
    };
    const Outcome serial = outcome_with(0);
    const Outcome parallel = outcome_with(6);
    ASSERT_EQ(serial.worlds.size(), parallel.worlds.size());
    for (size_t g = 0; g < serial.worlds.size(); ++g)
        for (size_t n = 0; n < serial.worlds[g].size(); ++n)
            ASSERT_TRUE(same_bits(serial.worlds[g][n], parallel.worlds[g][n])) << "graph " << g << " node " << n;
    EXPECT_EQ(serial.changed, parallel.changed);
    EXPECT_EQ(serial.linked_changed, parallel.linked_changed);
    // The run did something: every linked graph reports its linked nodes.
    size_t reported = 0;
    for (const auto &words : serial.linked_changed)
        for (u32 w : words)
            reported += w != 0;
    EXPECT_GT(reported, 0u);
}

// A list long enough for every job of the split, reusing changed bits of other sizes with stale bits set: each entry
// ends exactly sized, each graph runs once (a second run would put this frame's matrices into last-world, a missed
// one would leave dirty bits), the same with workers as without.
TEST_F(SceneGraphJobsTest, ALongListRunsEveryGraphOnceIntoExactlySizedEntries)
{
    struct Outcome {
        std::vector<std::vector<Matrix4x4>> worlds;
        std::vector<std::vector<Matrix4x4>> last_worlds;
        std::vector<std::vector<u32>> changed;
    };
    auto outcome_with = [&](u32 workers, u32 count) {
        start(workers);
        make_graphs(count, 11);
        std::vector<SceneGraph *> list = pointers();
        Array<BitArray> changed(allocator);
        changed.resize(count + 40);
        for (u32 i = 0; i < changed.size(); ++i) {
            changed[i].resize((i * 37) % 200);
            changed[i].set_all();
        }
        jobs->run(list.data(), count, changed, false);
        EXPECT_EQ(JobManager::job_count(jobs->update_job.item_count, SceneGraphUpdateJobs::SPLIT), 20u);
        Outcome o;
        for (u32 i = 0; i < count; ++i) {
            const SceneGraph &g = *list[i];
            EXPECT_FALSE(g.dirty.any()) << "graph " << i;
            EXPECT_EQ(changed[i].bit_count(), g.node_count ? BitArray::bits_for_nodes(g.node_count) : 0u) << i;
            o.worlds.emplace_back(g.world, g.world + g.node_count);
            if (g.last_world)
                o.last_worlds.emplace_back(g.last_world, g.last_world + g.node_count);
            o.changed.emplace_back(changed[i].words(), changed[i].words() + changed[i].word_count());
        }
        return o;
    };
    // Slices of 52 and 204 graphs: claims of the fewest items, and claims of a share of what is left.
    struct Case {
        u32 count;
        u32 workers;
    };
    const Case cases[] = {{998, 6}, {4001, 2}, {4001, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " graphs, " << c.workers << " workers");
        const Outcome serial = outcome_with(0, c.count);
        const Outcome parallel = outcome_with(c.workers, c.count);
        ASSERT_EQ(serial.worlds.size(), parallel.worlds.size());
        for (size_t g = 0; g < serial.worlds.size(); ++g)
            for (size_t n = 0; n < serial.worlds[g].size(); ++n)
                ASSERT_TRUE(same_bits(serial.worlds[g][n], parallel.worlds[g][n])) << "graph " << g << " node " << n;
        ASSERT_EQ(serial.last_worlds.size(), parallel.last_worlds.size());
        for (size_t g = 0; g < serial.last_worlds.size(); ++g)
            for (size_t n = 0; n < serial.last_worlds[g].size(); ++n)
                ASSERT_TRUE(same_bits(serial.last_worlds[g][n], parallel.last_worlds[g][n])) << "graph " << g;
        EXPECT_EQ(serial.changed, parallel.changed);
    }
}

// Entries kept from an earlier run are checked by the jobs; one of the wrong size is sized and run by the calling
// thread after them. Whatever the list starts with, the outcome is that of a list that starts empty, and a graph run
// twice would report nothing the second time.
TEST_F(SceneGraphJobsTest, KeptEntriesOfAnySizeGiveTheOutcomeOfAnEmptyList)
{
    constexpr u32 COUNT = 998;
    auto outcome_with = [&](u32 kept) {
        start(6);
        make_graphs(COUNT, 5);
        std::vector<SceneGraph *> list = pointers();
        for (u32 i = 5; i < COUNT; i += 17)
            list[i] = nullptr; // its entry ends empty, stale or not
        auto exact = [&](u32 i) {
            return list[i] && list[i]->node_count ? BitArray::bits_for_nodes(list[i]->node_count) : 0u;
        };
        Array<BitArray> changed(allocator);
        changed.resize(kept);
        for (u32 i = 0; i < kept; ++i) {
            changed[i].resize(i < COUNT && i % 2 ? exact(i) : (i * 37) % 200);
            changed[i].set_all();
        }
        jobs->run(list.data(), COUNT, changed, false);
        std::vector<std::vector<u32>> bits;
        for (u32 i = 0; i < COUNT; ++i) {
            EXPECT_FALSE(list[i] && list[i]->dirty.any()) << "kept " << kept << ", graph " << i;
            EXPECT_EQ(changed[i].bit_count(), exact(i)) << "kept " << kept << ", graph " << i;
            bits.emplace_back(changed[i].words(), changed[i].words() + changed[i].word_count());
        }
        return bits;
    };
    const std::vector<std::vector<u32>> fresh = outcome_with(0);
    for (u32 kept : {1u, 400u, COUNT, COUNT + 40})
        EXPECT_EQ(outcome_with(kept), fresh) << "kept " << kept;
}

// Threads keep the share of the list their first run gave them. A worker that took a share before and is held by
// another task now leaves it unstarted until the others take it; with the rank table full, workers start with the
// slice of the job they claimed. Either way each graph runs exactly once (a second run would report nothing and put
// this frame's matrices into last-world), as without workers.
TEST_F(SceneGraphJobsTest, SharesOfAbsentOrUnrankedThreadsAreTakenByTheOthers)
{
    constexpr u32 COUNT = 4001;
    struct Outcome {
        std::vector<std::vector<Matrix4x4>> worlds;
        std::vector<std::vector<Matrix4x4>> last_worlds;
        std::vector<std::vector<u32>> changed;
    };
    auto run_once = [&]() {
        make_graphs(COUNT, 13);
        std::vector<SceneGraph *> list = pointers();
        Array<BitArray> changed(allocator);
        jobs->run(list.data(), COUNT, changed, false);
        Outcome o;
        for (u32 i = 0; i < COUNT; ++i) {
            const SceneGraph &g = *list[i];
            o.worlds.emplace_back(g.world, g.world + g.node_count);
            if (g.last_world)
                o.last_worlds.emplace_back(g.last_world, g.last_world + g.node_count);
            o.changed.emplace_back(changed[i].words(), changed[i].words() + changed[i].word_count());
        }
        return o;
    };
    auto expect_same = [](const Outcome &a, const Outcome &b) {
        ASSERT_EQ(a.worlds.size(), b.worlds.size());
        for (size_t g = 0; g < a.worlds.size(); ++g)
            for (size_t n = 0; n < a.worlds[g].size(); ++n)
                ASSERT_TRUE(same_bits(a.worlds[g][n], b.worlds[g][n])) << "graph " << g << " node " << n;
        ASSERT_EQ(a.last_worlds.size(), b.last_worlds.size());
        for (size_t g = 0; g < a.last_worlds.size(); ++g)
            for (size_t n = 0; n < a.last_worlds[g].size(); ++n)
                ASSERT_TRUE(same_bits(a.last_worlds[g][n], b.last_worlds[g][n])) << "graph " << g;
        EXPECT_EQ(a.changed, b.changed);
    };
    start(0);
    const Outcome serial = run_once();

    // Ranks learned in two runs, then one worker held by a task until the third run has ended.
    start(3);
    expect_same(run_once(), serial);
    expect_same(run_once(), serial);
    std::latch held(1), release(1);
    struct Hold {
        std::latch *held, *release;
    } hold{&held, &release};
    const ThreadPoolTask task = {[](void *data) {
                                     Hold *h = static_cast<Hold *>(data);
                                     h->held->count_down();
                                     h->release->wait();
                                 },
                                 &hold, "hold"};
    pool->add_tasks(&task, 1, 0);
    held.wait();
    expect_same(run_once(), serial);
    release.count_down();

    // Every slot taken by threads that are not these.
    start(3);
    for (u32 r = 1; r < SceneGraphUpdateJobs::RANKED_THREADS; ++r)
        jobs->thread_ranks[r].store(0x7fff0000u + r);
    expect_same(run_once(), serial);
}

} // namespace
} // namespace ironfern
