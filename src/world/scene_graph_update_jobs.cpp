#include "world/scene_graph_update_jobs.h"

#include "foundation/assert.h"
#include "foundation/job_manager.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "os/thread.h"
#include "scene/scene_graph.h"
#include "scene/scene_graph_update_kernels.h"

#include <atomic>
#include <cstring>
#include <new>

namespace ironfern {

// Parameter slots of the two declarations.
namespace {
constexpr u32 SLOT_GRAPHS = 0;
constexpr u32 SLOT_CHANGED = 1;
constexpr u32 SLOT_SAVE_LAST_WORLD = 2;
constexpr u32 SLOT_CLAIMS = 3;
// Kinds: one element per item (0, 1); one value for every job (3).
constexpr i32 KIND_GRAPH = 0;
constexpr i32 KIND_CHANGED = 1;
constexpr i32 KIND_SHARED = 3;
// The fewest items taken per claim: about a microsecond of 16-node graphs, so the last claims end close together.
constexpr u64 CLAIM_ITEMS = 8;

// A run's jobs share a claim counter per slice: a job works through its own slice, then takes what is left of the
// others', so the few large slices of a long list end together on any number of threads. Each item is still
// claimed, and so run, exactly once. Counters sit on lines of their own.
struct alignas(64) SliceClaim {
    std::atomic<u64> next;
};

struct alignas(64) DeferredCount {
    std::atomic<u32> count;
};

struct RunClaims {
    SceneGraph *const *graphs; // the whole padded list
    BitArray *changed;         // the whole list
    SliceClaim *slices;
    u32 job_count;
    u32 per_job;
    u32 item_count;
    u32 claim_divisor; // twice the threads that can run jobs
    // Entries below checked_end were kept from an earlier run and mostly have their size already, so the jobs
    // check them instead of the calling thread doing it alone before they start. An item whose entry has the wrong
    // size is not run: its index goes to deferred, and the calling thread sizes the entry (it owns the allocator)
    // and runs the item after the jobs. Graphs are independent, so the results are the same.
    u32 checked_end;
    u32 *deferred;
    std::atomic<u32> *deferred_count;
    u32 threads;             // the threads that can run jobs: the pool's workers and the calling thread
    u32 caller;              // the calling thread's id
    std::atomic<u32> *ranks; // SceneGraphUpdateJobs::thread_ranks
};

// The calling thread's id, asked of the system once per thread.
u32 own_thread_id()
{
    thread_local u32 t_id = 0;
    if (t_id == 0)
        t_id = current_thread_id();
    return t_id;
}

// The calling thread's rank in ranks, given a free slot the first time; RANKED_THREADS when the table is full.
u32 thread_rank(const RunClaims &claims)
{
    const u32 me = own_thread_id();
    if (me == claims.caller)
        return 0;
    for (u32 r = 1; r < SceneGraphUpdateJobs::RANKED_THREADS; ++r) {
        u32 id = claims.ranks[r].load(std::memory_order_relaxed);
        if (id == 0 && claims.ranks[r].compare_exchange_strong(id, me, std::memory_order_relaxed))
            return r;
        // Only this thread writes its own id, so a failed exchange never leaves it there.
        if (id == me)
            return r;
    }
    return SceneGraphUpdateJobs::RANKED_THREADS;
}

u32 entry_bits(const SceneGraph *graph)
{
    const u32 nodes = graph ? graph->node_count : 0;
    return nodes ? BitArray::bits_for_nodes(nodes) : 0;
}

void update_item(SceneGraph *graph, BitArray &changed, bool save_last_world)
{
    if (save_last_world && graph->last_world)
        std::memcpy(static_cast<void *>(graph->last_world), graph->world, u64(graph->node_count) * 64);
    changed.clear_all();
    scene_graph_update_dirty(graph->node_count, graph->local, graph->links, graph->world, graph->dirty, &changed);
}

void update_items(SceneGraph *const *graphs, BitArray *changed, u32 count, bool save_last_world)
{
    for (u32 i = 0; i < count; ++i) {
        if (graphs[i])
            update_item(graphs[i], changed[i], save_last_world);
    }
}

// Items [first, first + count) of a run with claims.
void update_claimed_items(const RunClaims &claims, u64 first, u32 count, bool save_last_world)
{
    const u64 end = first + count;
    for (u64 i = first; i < end; ++i) {
        SceneGraph *graph = claims.graphs[i];
        // A null graph's kept entry is emptied too.
        if (i < claims.checked_end && claims.changed[i].bit_count() != entry_bits(graph)) {
            claims.deferred[claims.deferred_count->fetch_add(1, std::memory_order_relaxed)] = u32(i);
            continue;
        }
        if (graph)
            update_item(graph, claims.changed[i], save_last_world);
    }
}

// Claims what is left of slice j until none is. Each claim takes a share of what is left, shrinking to
// CLAIM_ITEMS (guided self-scheduling): a thread alone on its slice claims it in a few steps, and the last items of
// a run still end close together on every thread.
void run_slice(const RunClaims &claims, u32 j, bool save_last_world)
{
    std::atomic<u64> &next = claims.slices[j].next;
    const u64 end_64 = u64(j + 1) * claims.per_job;
    const u64 end = end_64 < claims.item_count ? end_64 : claims.item_count;
    // Read before taking: a used-up counter is then only read, and its line stays shared.
    u64 first = next.load(std::memory_order_relaxed);
    while (first < end) {
        const u64 share = (end - first) / claims.claim_divisor;
        const u64 n = share > CLAIM_ITEMS ? share : (end - first < CLAIM_ITEMS ? end - first : CLAIM_ITEMS);
        if (!next.compare_exchange_weak(first, first + n, std::memory_order_relaxed))
            continue;
        update_claimed_items(claims, first, u32(n), save_last_world);
        first = next.load(std::memory_order_relaxed);
    }
}
} // namespace

SceneGraphUpdateJobs::SceneGraphUpdateJobs(JobManager &jobs)
    : job_manager(&jobs), update_job("scene_graph_update_job"), update_linked_job("scene_graph_update_linked_job")
{
    update_job.set_kernel(scene_graph_update_job_kernel);
    update_linked_job.set_kernel(scene_graph_update_linked_job_kernel);
}

void SceneGraphUpdateJobs::run(SceneGraph *const *graphs, u32 count, Array<BitArray> &changed, bool last_world_saved)
{
    // Items come in fours (the split's alignment); the padding is null graphs.
    const u32 items = u32((u64(count) + 3) & ~u64(3));
    TempAllocator scratch;
    SceneGraph **padded = nullptr;
    if (items) {
        MemoryBlock block = scratch.allocate(u64(items) * sizeof(SceneGraph *), 8);
        if (!block.pointer)
            allocation_failed(scratch, u64(items) * sizeof(SceneGraph *), 8);
        padded = static_cast<SceneGraph **>(block.pointer);
        std::memcpy(padded, graphs, u64(count) * sizeof(SceneGraph *));
        for (u32 i = count; i < items; ++i)
            padded[i] = nullptr;
    }
    const u32 kept = changed.size();
    changed.resize(items);
    BitArray *entries = changed.data();
    // Entry i to exactly the bits of graph i, for i in [first, end) below count.
    auto size_entries = [padded, entries, count](u64 first, u64 end) {
        if (end > count)
            end = count;
        for (u64 i = first; i < end; ++i) {
            // The graphs lie far apart in memory: fetching ahead overlaps their cache misses.
            if (i + 32 < count)
                __builtin_prefetch(padded[i + 32]);
            const u32 bits = entry_bits(padded[i]);
            if (entries[i].bit_count() != bits)
                entries[i].resize(bits);
        }
    };
    u32 save_last_world = last_world_saved ? 0 : 1;

    update_job.clear();
    update_job.set_parameter(SLOT_GRAPHS, {padded, sizeof(SceneGraph *)}, KIND_GRAPH);
    update_job.set_parameter(SLOT_CHANGED, {entries, sizeof(BitArray)}, KIND_CHANGED);
    update_job.set_parameter(SLOT_SAVE_LAST_WORLD, {&save_last_world, 0}, KIND_SHARED);
    update_job.set_item_count(items);
    RunClaims claims = {padded, entries, nullptr, JobManager::job_count(items, SPLIT),
                        JobManager::items_per_job(items, SPLIT), items, 0, 0, nullptr, nullptr,
                        job_manager->thread_pool()->worker_count() + 1, own_thread_id(), thread_ranks};
    claims.claim_divisor = 2 * claims.threads;
    if (claims.job_count <= 1) {
        // Sized before the job starts: the entries belong to the calling thread's allocator.
        size_entries(0, count);
        job_manager->wait(job_manager->run(update_job, SPLIT));
        return;
    }
    // New entries are empty and need their size anyway: the calling thread gives it to them before the jobs start.
    claims.checked_end = kept < count ? kept : count;
    size_entries(claims.checked_end, count);
    auto take = [&scratch](u64 size, u64 align) {
        MemoryBlock block = scratch.allocate(size, align);
        if (!block.pointer)
            allocation_failed(scratch, size, align);
        return block.pointer;
    };
    claims.slices = static_cast<SliceClaim *>(take(u64(claims.job_count) * sizeof(SliceClaim), alignof(SliceClaim)));
    for (u32 j = 0; j < claims.job_count; ++j) {
        SliceClaim *slice = new (&claims.slices[j]) SliceClaim;
        slice->next.store(u64(j) * claims.per_job, std::memory_order_relaxed);
    }
    claims.deferred_count = &(new (take(sizeof(DeferredCount), alignof(DeferredCount))) DeferredCount)->count;
    claims.deferred_count->store(0, std::memory_order_relaxed);
    if (claims.checked_end)
        claims.deferred = static_cast<u32 *>(take(u64(claims.checked_end) * 4, 4));
    update_job.set_parameter(SLOT_CLAIMS, {&claims, 0}, KIND_SHARED);
    job_manager->wait(job_manager->run(update_job, SPLIT));
    const u32 deferred = claims.deferred_count->load(std::memory_order_relaxed);
    for (u32 k = 0; k < deferred; ++k) {
        const u32 i = claims.deferred[k];
        entries[i].resize(entry_bits(padded[i]));
        if (padded[i])
            update_item(padded[i], entries[i], save_last_world);
    }
}

void scene_graph_update_job_kernel(JobDecl *slice)
{
    const bool save_last_world = *slice->at<u32>(SLOT_SAVE_LAST_WORLD, 0) != 0;
    const RunClaims *claims =
        slice->parameter_count > SLOT_CLAIMS ? slice->at<const RunClaims>(SLOT_CLAIMS, 0) : nullptr;
    if (!claims || claims->per_job == 0) {
        update_items(slice->at<SceneGraph *>(SLOT_GRAPHS, 0), slice->at<BitArray>(SLOT_CHANGED, 0), slice->item_count,
                     save_last_world);
        return;
    }
    // The thread's own slices first: the share of the list its rank gives it, the same in every run, so the graphs
    // it computed last time are mostly those it computes now; past the table, the slice of the claimed job. Then the
    // slices no thread has started, as their own jobs would (a thread that joined a slice in progress would take
    // turns with its owner on one counter, each claim moving its line between processors); then what is left of
    // the others.
    const u32 jobs = claims->job_count;
    const u32 rank = thread_rank(*claims);
    u32 own = slice->first_item / claims->per_job;
    u32 own_end = own + 1;
    if (rank < SceneGraphUpdateJobs::RANKED_THREADS) {
        const u64 share = rank % claims->threads;
        own = u32(share * jobs / claims->threads);
        own_end = u32((share + 1) * jobs / claims->threads);
    }
    for (u32 j = own; j < own_end; ++j)
        run_slice(*claims, j, save_last_world);
    for (u32 k = 0; k < jobs; ++k) {
        const u32 j = (own_end + k) % jobs;
        if (claims->slices[j].next.load(std::memory_order_relaxed) == u64(j) * claims->per_job)
            run_slice(*claims, j, save_last_world);
    }
    for (u32 k = 0; k < jobs; ++k)
        run_slice(*claims, (own_end + k) % jobs, save_last_world);
}

void SceneGraphUpdateJobs::run_linked(const LinkedSceneGraph *units, u32 count, Array<BitArray> &changed)
{
    if (count == 0)
        return;
    for (u32 i = 0; i < count; ++i) {
        const u32 index = units[i].linked_index;
        IRONFERN_ASSERT(index < changed.size(), "Unit", "a linked unit's index is past its changed-bits list");
        if (index >= changed.size() || !units[i].scene_graph)
            continue;
        const u32 bits = BitArray::bits_for_nodes(units[i].scene_graph->node_count);
        if (changed[index].bit_count() < bits)
            changed[index].resize(bits);
    }
    update_linked_job.clear();
    update_linked_job.set_parameter(SLOT_GRAPHS, {const_cast<LinkedSceneGraph *>(units), sizeof(LinkedSceneGraph)},
                                    KIND_GRAPH);
    update_linked_job.set_parameter(SLOT_CHANGED, {&changed, 0}, KIND_SHARED);
    update_linked_job.set_item_count(count);
    job_manager->wait(job_manager->run(update_linked_job, SPLIT));
}

void scene_graph_update_linked_job_kernel(JobDecl *slice)
{
    Array<BitArray> &changed = *slice->at<Array<BitArray>>(SLOT_CHANGED, 0);
    for (u32 i = 0; i < slice->item_count; ++i) {
        const LinkedSceneGraph &unit = *slice->at<LinkedSceneGraph>(SLOT_GRAPHS, i);
        if (!unit.scene_graph || unit.linked_index >= changed.size())
            continue;
        unit.scene_graph->update(&changed[unit.linked_index]);
    }
}

} // namespace ironfern
