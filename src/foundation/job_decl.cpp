#include "foundation/job_decl.h"

#include "foundation/assert.h"

#include <cstdint>

namespace ironfern {

u32 JobDecl::set_parameter(u32 slot, JobParameterArray array, i32 kind)
{
    IRONFERN_ASSERT(slot < JOB_PARAMETER_SLOTS, "JobManager", "a job declaration has parameter slots 0 to 7");
    if (slot >= JOB_PARAMETER_SLOTS)
        return NOT_FOUND;
    parameters[slot] = {array.pointer, array.stride, kind};
    if (slot >= parameter_count)
        parameter_count = slot + 1;
    return slot;
}

JobDecl JobDecl::slice(const JobDecl &decl, u32 job_index, u32 first_item, u32 count)
{
    JobDecl slice = decl;
    for (u32 i = 0; i < decl.parameter_count; ++i) {
        JobParameter &parameter = slice.parameters[i];
        const u64 index = parameter.kind == JOB_PARAMETER_PER_JOB ? job_index : first_item;
        // 64-bit offsets: a slice can start more than 4 GiB into a large array. Computed on the address so that a
        // slot left unset (null) does not become pointer arithmetic on null.
        parameter.pointer = reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(parameter.pointer) +
                                                     std::uintptr_t(parameter.stride * index));
    }
    slice.item_count = count;
    slice.first_item = first_item;
    return slice;
}

} // namespace ironfern
