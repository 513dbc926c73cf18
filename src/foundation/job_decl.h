// A data-parallel job described once: a kernel over item_count items whose inputs and outputs are up to eight
// parameter arrays {pointer, stride, kind}, and the JobSplit policy that cuts the items into jobs. Each job's
// kernel receives a slice: a copy of the declaration whose parameter pointers point at the job's first item (or,
// for kind JOB_PARAMETER_PER_JOB, at the job's own element), with its item count and first item.
// A JobDecl is plain data owned by the system that runs it, refilled before each run; the job manager copies it.
// A slot of 8 or more is a programmer error (reported through the assert handler; the parameter is not stored).
//
//     JobDecl decl("cull");  decl.set_kernel(cull);  decl.set_item_count(n);
//     decl.set_parameter(0, {bounds, sizeof(Aabb)}, 0);  decl.set_parameter(1, {visible, 1}, 0);
//     void cull(JobDecl *s) { for (u32 i = 0; i < s->item_count; ++i) *s->at<u8>(1, i) = f(*s->at<Aabb>(0, i)); }
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 JOB_PARAMETER_SLOTS = 8;
// One element per job instead of one per item. Kinds 0 to 3 (one per item) are conventions between a declaring
// system and its kernel; the job manager treats them alike.
inline constexpr i32 JOB_PARAMETER_PER_JOB = 4;

struct JobDecl;
using JobKernel = void (*)(JobDecl *slice);

// The array a parameter slot points into: element 0 and the bytes from one element to the next.
struct JobParameterArray {
    void *pointer;
    u64 stride;
};

struct JobParameter {
    void *pointer;
    u64 stride;
    i32 kind;
};

struct JobSplit {
    i32 job_count_hint; // the number of jobs wanted; 0 = no wish
    i32 minimum_items;  // per job (compared as unsigned: a negative minimum asks for one job)
    u32 item_alignment; // job sizes are rounded up to a multiple of it; 0 counts as 1
};

struct JobDecl {
    explicit JobDecl(const char *job_name) : name(job_name) {}

    // Stores slot and widens parameter_count to cover it; answers slot (NOT_FOUND for a slot of 8 or more).
    u32 set_parameter(u32 slot, JobParameterArray array, i32 kind);
    void set_item_count(u32 n) { item_count = n; }
    void set_kernel(JobKernel job_kernel) { kernel = job_kernel; }
    void clear()
    {
        parameter_count = 0;
        item_count = 0;
    }

    // The copy job job_index receives, covering count items from first_item. Offsets are computed in 64 bits.
    static JobDecl slice(const JobDecl &decl, u32 job_index, u32 first_item, u32 count);

    // Element `item` of the parameter in slot (item 0 for a per-job parameter).
    template <class T> T *at(u32 slot, u32 item) const
    {
        char *base = static_cast<char *>(parameters[slot].pointer);
        return reinterpret_cast<T *>(base + u64(item) * parameters[slot].stride);
    }

    JobParameter parameters[JOB_PARAMETER_SLOTS] = {};
    u32 parameter_count = 0;
    u32 item_count = 0;
    u32 first_item = 0; // in slices; 0 in declarations
    JobKernel kernel = nullptr;
    const char *name;
    i32 dependency_group = -1; // a group whose jobs must all end before this job's kernels run; -1: none
};

} // namespace ironfern
