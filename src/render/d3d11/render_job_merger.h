// Folds runs of mergeable render jobs in a dispatch's sorted entries into instanced jobs: a merge group is a maximal
// run of render jobs whose keys have the mergeable bit and agree from that bit up; within a group, jobs with equal
// batch keys (and pass) become one job whose instance count is their number, and every merged job's per-instance
// constants are gathered into one dynamic buffer of float4 elements that the rebuilt jobs' constants name.
// The device owns it (made in initialize, destroyed in shutdown); merge and end_dispatch run on the renderer thread,
// which spreads four stages of tasks over the thread pool (or runs them itself without one) and waits for each.
// The group contexts and their packets live until end_dispatch. Jobs that cannot be merged safely (no constants of
// their own, an unknown pass, an instance stride that is not a multiple of 16, a packet that is not a whole render
// job) keep their slots and draw as they are; when the buffer update cannot be recorded nothing is merged.
#pragma once

#include "foundation/array.h"
#include "render/d3d11/shader_instance_info.h"
#include "render/render_context.h"
#include "render/render_resource_context.h"

namespace ironfern {

class D3DRenderDevice;
struct ShaderPassDesc;
class ThreadPool;

struct MergeGroup {
    RenderContext *context;
    RenderContextEntry *first_slot; // in the sorted entries
    u32 first;                      // index of the group's first merged entry
    u32 count;
};

class RenderJobMerger {
public:
    // Creates the empty instance buffer (float4 elements, written by the CPU) through the device's resource manager.
    RenderJobMerger(D3DRenderDevice &device, Allocator &allocator, ThreadPool *pool);
    // Releases the buffer and its handle.
    ~RenderJobMerger();
    RenderJobMerger(const RenderJobMerger &) = delete;
    RenderJobMerger &operator=(const RenderJobMerger &) = delete;

    void merge(Array<RenderContextEntry> &sorted_entries);
    // Gives the group contexts back to the device; call once every sorted entry has been executed.
    void end_dispatch();

    const RawBufferDescription &buffer() const { return m_buffer; }
    const Array<MergeGroup> &groups() const { return m_groups; }
    // Tasks queued by the last merge, all stages together.
    u32 tasks_run() const { return m_tasks_run; }

    // Byte offset of the batch key in a render job's record.
    static constexpr u32 BATCH_KEY_OFFSET = 48;

    // Internal records. Key records are taken while each job is first read and carry what the later stages need of
    // it, so no stage reads a job's header twice; the rest are laid out in one scratch block per merge.
    // 24 bytes: the sort moves and the update stage reads nothing else per job. The job record itself is found
    // again through the entry's slot, which keeps its entry until the rebuild.
    struct KeyRecord {
        i64 batch_key;
        const char *constants; // the job's own constants in its last packet
        u32 room;              // payload bytes from the constants on
        u32 order;             // pass bits above the entry: ascending order is pass, then entry
    };
    static constexpr u32 ENTRY_BITS = 29;
    // Above this many entries in a dispatch nothing is merged: an entry's index must fit its bits in a key record.
    static constexpr u32 MAX_MERGE_ENTRIES = u32(1) << ENTRY_BITS;
    struct SubGroup;
    struct OrderRecord;
    struct GroupOutput;
    // One copy of the update stage: a pass's {source, destination, size} reordered; size 0 copies nothing.
    struct MappingEntry {
        u32 source;
        u32 size;
        u32 destination;
    };
    struct TaskParameters;

private:
    // On success fills the key record's job fields from the job's last packet.
    bool mergeable(const RenderContextEntry &entry, KeyRecord &record);
    // The device's instance pass for a job, remembered from the previous job of the same shader and pass bits.
    const ShaderPassDesc *instance_pass(u32 shader, u64 sort_key);
    // Ends the last group: takes a render context for it, or puts its jobs back when there is none.
    void close_group();
    // Forgets the groups: their slots, untouched until the rebuild, draw as they were.
    void restore_all();
    void build_merged_jobs();
    void size_scratch(u32 entries, u32 groups);
    // Queues task_count tasks of work (per_task 0: one per group, largest first; else runs of per_task of the items),
    // or runs them at once without a pool; wait_stage returns once each has set its done flag.
    void start_stage(const char *name, void (*work)(RenderJobMerger &, u32, u32), u32 task_count, u32 per_task,
                     u32 items);
    void wait_stage();
    void rebuild_group(u32 group);

    static void run_task(void *data);
    static void sort_jobs_in_merge_group(RenderJobMerger &merger, u32 group, u32);
    static void variable_mapping_kernel(RenderJobMerger &merger, u32 begin, u32 end);
    static void update_kernel(RenderJobMerger &merger, u32 begin, u32 end);
    static void update_merged_groups(RenderJobMerger &merger, u32 group, u32);

    Allocator *m_allocator;
    D3DRenderDevice *m_device;
    ThreadPool *m_pool;
    RawBufferDescription m_buffer;
    Array<RenderContext *> m_group_contexts;
    Array<MergeGroup> m_groups;
    Array<KeyRecord> m_key_records; // one per merged entry, in entry order until each group is sorted
    Array<u64> m_scratch;
    Array<u32> m_done;
    Array<MappingEntry> m_mapping;
    // Addresses of the passes already warned about.
    Array<u64> m_warned;
    u32 m_tasks_run = 0;
    // The last instance_pass answer; valid for one merge, while no shader can change.
    u32 m_memo_shader = 0;
    u64 m_memo_key_bits = 0;
    const ShaderPassDesc *m_memo_pass = nullptr;
    bool m_memo_valid = false;

    // Tables carved from m_scratch for the current merge.
    KeyRecord *m_keys = nullptr;
    SubGroup *m_sub_groups = nullptr;
    KeyRecord *m_sort_buffer = nullptr; // a second key table for the radix sort's passes
    // Per group, the table its sorted keys ended in (m_keys or m_sort_buffer), indexed like m_keys.
    const KeyRecord **m_sorted_keys = nullptr;
    OrderRecord *m_order = nullptr;
    GroupOutput *m_outputs = nullptr;
    TaskParameters *m_parameters = nullptr;
    void *m_tasks = nullptr;
    u32 m_sub_group_count = 0;
    char *m_data = nullptr; // the buffer update's area while the update stage runs
};

} // namespace ironfern
