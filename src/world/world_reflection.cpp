/*
 * Collects, for each unit of a batch, the nodes marked in any of its change sets and writes their
 * world matrices to the running job's own list. run_world_reflection binds the inputs to numbered
 * slots of the job declaration and blocks until the jobs are done. The kernel reads the same slots
 * back by number, so the binding and the kernel must change together.
 */
#include "world/world_reflection.h"

#include "foundation/job_manager.h"
#include "foundation/temp_allocator.h"
#include "render/state_reflection_stream.h"
#include "world/unit.h"
#include "world/update_scratch.h"

namespace ironfern {

namespace world_reflection_detail {
// Parameter slots: the three set arrays (one value for every job), the units (one per item), the lists (one per
// job).
constexpr u32 SLOT_ANIMATED = 0;
constexpr u32 SLOT_PHYSICS = 1;
constexpr u32 SLOT_LINKED = 2;
constexpr u32 SLOT_UNITS = 3;
constexpr u32 SLOT_LISTS = 4;
constexpr i32 KIND_SHARED = 3;
constexpr i32 KIND_UNIT = 0;

// The set at a list position, or null: not on the list, or joined after the sets were sized.
const BitArray *set_at(const Array<BitArray> &sets, u32 position)
{
    return position < sets.size() ? &sets[position] : nullptr;
}
} // namespace world_reflection_detail

namespace wrd = world_reflection_detail;

u32 world_reflection_job_count(u32 count)
{
    // The caller sizes the list array from this count, so the split here must be the one passed to
    // jobs.run, or a job could index past the last list.
    return JobManager::job_count(count, WORLD_REFLECTION_SPLIT);
}

void run_world_reflection(JobManager &jobs, JobDecl &decl, Unit *const *units, u32 count,
                          const UpdateScratch &scratch, MessageList *lists)
{
    if (count == 0)
        return;
    decl.clear();
    decl.set_kernel(world_reflection_job_kernel);
    // Stride 0 hands every job the same array. The const_cast only fits the parameter's pointer
    // type: the kernel reads the sets through const references.
    decl.set_parameter(wrd::SLOT_ANIMATED, {const_cast<Array<BitArray> *>(&scratch.animated_changes), 0}, wrd::KIND_SHARED);
    decl.set_parameter(wrd::SLOT_PHYSICS, {const_cast<Array<BitArray> *>(&scratch.physics_changes), 0}, wrd::KIND_SHARED);
    decl.set_parameter(wrd::SLOT_LINKED, {const_cast<Array<BitArray> *>(&scratch.linked_changes), 0}, wrd::KIND_SHARED);
    decl.set_parameter(wrd::SLOT_UNITS, {const_cast<Unit **>(units), sizeof(Unit *)}, wrd::KIND_UNIT);
    decl.set_parameter(wrd::SLOT_LISTS, {lists, sizeof(MessageList)}, JOB_PARAMETER_PER_JOB);
    decl.set_item_count(count);
    // The declaration holds plain pointers to the caller's data, so the call must not return
    // before the last job has ended.
    jobs.wait(jobs.run(decl, WORLD_REFLECTION_SPLIT));
}

void world_reflection_job_kernel(JobDecl *slice)
{
    const Array<BitArray> &animated = *slice->at<Array<BitArray>>(wrd::SLOT_ANIMATED, 0);
    const Array<BitArray> &physics = *slice->at<Array<BitArray>>(wrd::SLOT_PHYSICS, 0);
    const Array<BitArray> &linked = *slice->at<Array<BitArray>>(wrd::SLOT_LINKED, 0);
    MessageList &list = *slice->at<MessageList>(wrd::SLOT_LISTS, 0);
    // Declared outside the loop so that the buffers, once grown, are reused for the slice's later
    // units.
    TempAllocator scratch;
    BitArray working(scratch);
    Array<u32> nodes(scratch);
    for (u32 i = 0; i < slice->item_count; ++i) {
        const Unit *unit = *slice->at<Unit *>(wrd::SLOT_UNITS, i);
        if (!unit)
            continue;
        const BitArray *sets[3] = {wrd::set_at(animated, unit->list_position(Unit::ANIMATED_LIST)),
                                   wrd::set_at(physics, unit->list_position(Unit::PHYSICS_LIST)),
                                   wrd::set_at(linked, unit->list_position(Unit::LINKED_LIST))};
        if (!sets[0] && !sets[1] && !sets[2])
            continue;
        // Sized for this unit's graph: a set may cover any node a graph can have.
        const SceneGraph &graph = unit->scene_graph;
        const u32 bits = BitArray::bits_for_nodes(graph.node_count);
        if (working.bit_count() < bits)
            working.resize(bits);
        // The set grows but does not shrink, so it may still hold marks of an earlier, larger
        // unit.
        working.clear_all();
        // Merging stops at this graph's own bit count: a longer set must not mark nodes that the
        // graph lacks.
        for (const BitArray *set : sets)
            if (set)
                working.merge(*set, set->bit_count() < bits ? set->bit_count() : bits);
        if (!working.any())
            continue;
        StateReflectionStream::write_changed_world_transforms(list, graph, working, nodes);
    }
}

} // namespace ironfern
