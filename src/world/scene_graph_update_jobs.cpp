#include "world/scene_graph_update_jobs.h"

#include "foundation/assert.h"
#include "foundation/job_manager.h"
#include "foundation/temp_allocator.h"
#include "world/scene_graph.h"
#include "world/scene_graph_update_kernels.h"

#include <cstring>

namespace ironfern {

// Parameter slots of the two declarations.
namespace {
constexpr u32 SLOT_GRAPHS = 0;
constexpr u32 SLOT_CHANGED = 1;
constexpr u32 SLOT_SAVE_LAST_WORLD = 2;
// Kinds: one element per item (0, 1); one value for every job (3).
constexpr i32 KIND_GRAPH = 0;
constexpr i32 KIND_CHANGED = 1;
constexpr i32 KIND_SHARED = 3;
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
    for (u32 i = 0; i < count; ++i) {
        // The graphs lie far apart in memory: fetching a few ahead overlaps their cache misses, which would
        // otherwise make this serial pass a sizeable part of the run.
        if (i + 32 < count)
            __builtin_prefetch(padded[i + 32]);
        const u32 nodes = padded[i] ? padded[i]->node_count : 0;
        changed[i].resize(nodes ? BitArray::bits_for_nodes(nodes) : 0);
    }
    u32 save_last_world = last_world_saved ? 0 : 1;

    update_job.clear();
    update_job.set_parameter(SLOT_GRAPHS, {padded, sizeof(SceneGraph *)}, KIND_GRAPH);
    update_job.set_parameter(SLOT_CHANGED, {changed.data(), sizeof(BitArray)}, KIND_CHANGED);
    update_job.set_parameter(SLOT_SAVE_LAST_WORLD, {&save_last_world, 0}, KIND_SHARED);
    update_job.set_item_count(items);
    job_manager->wait(job_manager->run(update_job, SPLIT));
}

void scene_graph_update_job_kernel(JobDecl *slice)
{
    const bool save_last_world = *slice->at<u32>(SLOT_SAVE_LAST_WORLD, 0) != 0;
    for (u32 i = 0; i < slice->item_count; ++i) {
        SceneGraph *graph = *slice->at<SceneGraph *>(SLOT_GRAPHS, i);
        if (!graph)
            continue;
        if (save_last_world && graph->last_world)
            std::memcpy(static_cast<void *>(graph->last_world), graph->world, u64(graph->node_count) * 64);
        BitArray &changed = *slice->at<BitArray>(SLOT_CHANGED, i);
        changed.clear_all();
        scene_graph_update_dirty(graph->node_count, graph->local, graph->links, graph->world, graph->dirty, &changed);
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
