#include "world/scene_graph_update_jobs.h"

#include "foundation/assert.h"
#include "foundation/job_manager.h"
#include "foundation/temp_allocator.h"
#include "world/scene_graph.h"
#include "world/scene_graph_update_kernels.h"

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
// Items taken per claim: about a microsecond of 16-node graphs, so the last claims end close together.
constexpr u64 CLAIM_ITEMS = 8;

// A run's jobs share a claim counter per slice: a job works through its own slice, then takes what is left of the
// others', so the few large slices of a long list end together on any number of threads. Each item is still
// claimed, and so run, exactly once. Counters sit on lines of their own.
struct alignas(64) SliceClaim {
    std::atomic<u64> next;
};

struct RunClaims {
    SceneGraph *const *graphs; // the whole padded list
    BitArray *changed;         // the whole list
    SliceClaim *slices;
    u32 job_count;
    u32 per_job;
    u32 item_count;
};

void update_items(SceneGraph *const *graphs, BitArray *changed, u32 count, bool save_last_world)
{
    for (u32 i = 0; i < count; ++i) {
        SceneGraph *graph = graphs[i];
        if (!graph)
            continue;
        if (save_last_world && graph->last_world)
            std::memcpy(static_cast<void *>(graph->last_world), graph->world, u64(graph->node_count) * 64);
        changed[i].clear_all();
        scene_graph_update_dirty(graph->node_count, graph->local, graph->links, graph->world, graph->dirty,
                                 &changed[i]);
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
            const u32 nodes = padded[i] ? padded[i]->node_count : 0;
            const u32 bits = nodes ? BitArray::bits_for_nodes(nodes) : 0;
            // Entries kept from an earlier run mostly have their size already.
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
    // Sized before any job starts: the entries belong to the calling thread's allocator.
    size_entries(0, count);
    RunClaims claims = {padded, entries, nullptr, JobManager::job_count(items, SPLIT),
                        JobManager::items_per_job(items, SPLIT), items};
    if (claims.job_count > 1) {
        MemoryBlock block = scratch.allocate(u64(claims.job_count) * sizeof(SliceClaim), alignof(SliceClaim));
        if (!block.pointer)
            allocation_failed(scratch, u64(claims.job_count) * sizeof(SliceClaim), alignof(SliceClaim));
        claims.slices = static_cast<SliceClaim *>(block.pointer);
        for (u32 j = 0; j < claims.job_count; ++j) {
            SliceClaim *slice = new (&claims.slices[j]) SliceClaim;
            slice->next.store(u64(j) * claims.per_job, std::memory_order_relaxed);
        }
        update_job.set_parameter(SLOT_CLAIMS, {&claims, 0}, KIND_SHARED);
    }
    job_manager->wait(job_manager->run(update_job, SPLIT));
}

void scene_graph_update_job_kernel(JobDecl *slice)
{
    const bool save_last_world = *slice->at<u32>(SLOT_SAVE_LAST_WORLD, 0) != 0;
    const RunClaims *claims =
        slice->parameter_count > SLOT_CLAIMS ? slice->at<const RunClaims>(SLOT_CLAIMS, 0) : nullptr;
    if (!claims || claims->per_job == 0) {
        update_items(slice->at<SceneGraph *>(SLOT_GRAPHS, 0), slice->at<BitArray>(SLOT_CHANGED, 0),
                     slice->item_count, save_last_world);
        return;
    }
    // Own slice first, then the others' leftovers in turn.
    const u32 own = slice->first_item / claims->per_job;
    for (u32 k = 0; k < claims->job_count; ++k) {
        const u32 j = (own + k) % claims->job_count;
        std::atomic<u64> &next = claims->slices[j].next;
        const u64 end_64 = u64(j + 1) * claims->per_job;
        const u64 end = end_64 < claims->item_count ? end_64 : claims->item_count;
        // Read before taking: a used-up counter is then only read, and its line stays shared.
        while (next.load(std::memory_order_relaxed) < end) {
            const u64 first = next.fetch_add(CLAIM_ITEMS, std::memory_order_relaxed);
            if (first >= end)
                break;
            const u32 n = u32(end - first < CLAIM_ITEMS ? end - first : CLAIM_ITEMS);
            update_items(claims->graphs + first, claims->changed + first, n, save_last_world);
        }
    }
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
