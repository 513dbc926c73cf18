// The world's reflection job, "world_reflection_job": writes the changed world matrices of a set of distinct units
// into state-reflection update lists, one list per job so that no job locks. A unit's changed nodes are the union
// of its sets in the scratch record (animated, physics, linked, each taken when the unit's list position has one);
// a unit with no set, or only empty ones, writes nothing. The working set and the writer's scratch are sized for
// each unit's graph (up to 65,536 nodes) from the job's own TempAllocator. The caller owns the units, the scratch
// record and the lists, none of which may change while the job runs; list positions are read atomically because
// other threads may append to the lists meanwhile.
#pragma once

#include "foundation/job_decl.h"

namespace ironfern {

class JobManager;
class Unit;
struct MessageList;
struct UpdateScratch;

inline constexpr JobSplit WORLD_REFLECTION_SPLIT = {20, 10, 1};

// The number of update lists to reserve for count units.
u32 world_reflection_job_count(u32 count);
// Runs decl over units[0 .. count) into lists[0 .. world_reflection_job_count(count)) and waits for it.
void run_world_reflection(JobManager &jobs, JobDecl &decl, Unit *const *units, u32 count,
                          const UpdateScratch &scratch, MessageList *lists);
void world_reflection_job_kernel(JobDecl *slice);

} // namespace ironfern
