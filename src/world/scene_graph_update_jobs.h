// A world's two scene-graph jobs on its JobManager: "scene_graph_update_job" sweeps the dirty nodes of a list of
// graphs (linked nodes left out), "scene_graph_update_linked_job" updates linked graphs, linked nodes included. Each
// run blocks the calling thread (the main thread), which helps with queued tasks, until every job has ended.
// Within a run each graph and each changed-bits entry belongs to one item, run exactly once; the update job's slices
// share only atomic counters (a job that has ended its own slice takes what is left of the others'), and no job
// takes a lock. The caller owns the graphs and the changed-bits arrays, whose entries are sized here on the calling
// thread, so no job allocates: new entries before the jobs start; entries kept from an earlier run are checked by
// the jobs, and an item whose entry has the wrong size is sized and run on the calling thread after them. A linked
// graph's parent graph must be final before its run.
//
//     jobs.run(graphs, n, animated_changes, false);  jobs.run_linked(linked, wave1_end, linked_changes);
#pragma once

#include "foundation/array.h"
#include "foundation/job_decl.h"
#include "scene/bit_array.h"

#include <atomic>

namespace ironfern {

class JobManager;
class SceneGraph;

// What the linked job needs of a linked unit: its graph and its position in the world's linked-units list, which
// indexes its changed bits.
struct LinkedSceneGraph {
    SceneGraph *scene_graph;
    u32 linked_index;
};

class SceneGraphUpdateJobs {
public:
    // The split of every run: about 20 jobs of at least 20 graphs, in multiples of 4.
    static constexpr JobSplit SPLIT = {20, 20, 4};

    explicit SceneGraphUpdateJobs(JobManager &job_manager);

    // Sweeps graphs[0 .. count) (null entries are skipped). changed is resized to count rounded up to 4 entries and
    // entry i to exactly the bits of graph i; each entry ends holding the nodes its graph recomputed. Unless
    // last_world_saved, graphs that keep last frame's matrices save them first.
    void run(SceneGraph *const *graphs, u32 count, Array<BitArray> &changed, bool last_world_saved);
    // SceneGraph::update of each unit's graph into changed[linked_index] (grown to the graph's bits when smaller;
    // an index past changed is an assert and the unit is skipped).
    void run_linked(const LinkedSceneGraph *units, u32 count, Array<BitArray> &changed);

    // Threads that have run the update job, by the order they first came in (0: none); the calling thread of a
    // run is rank 0 and takes no slot. A thread's rank picks the slices it starts with, so a graph is mostly
    // computed by the same thread, on data its caches still hold, from one run to the next. A thread that finds
    // the table full starts with the slice of the job it claimed.
    static constexpr u32 RANKED_THREADS = 64;

    JobManager *job_manager;
    JobDecl update_job;
    JobDecl update_linked_job;
    std::atomic<u32> thread_ranks[RANKED_THREADS] = {};
};

void scene_graph_update_job_kernel(JobDecl *slice);
void scene_graph_update_linked_job_kernel(JobDecl *slice);

} // namespace ironfern
