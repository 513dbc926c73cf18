#include "render/d3d11/render_job_merger.h"

#include "foundation/log.h"
#include "foundation/thread_pool.h"
#include "platform/os/thread.h"
#include "render/d3d11/d3d_geometry_creator.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/draw_record.h"
#include "render/render_handle_pool.h"
#include "render/shader_template_desc.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace ironfern {

struct RenderJobMerger::KeyRecord {
    i64 batch_key;
    u32 pass; // the key's low pass bits: jobs of different passes never share an instanced draw
    u32 entry;
};

struct RenderJobMerger::EntryRecord {
    char *payload;
    u64 sort_key;
    u32 size;
};

struct RenderJobMerger::UpdateRecord {
    const char *payload;
    u32 payload_size;
    u32 constants_offset;
    u32 slot_offset;
    u32 mapping_start;
    u32 variable_count;
};

struct RenderJobMerger::SubGroup {
    u64 sort_key; // of the representative
    u32 first_element;
    u32 payload_size;
    char *payload;
    u32 first_key; // the representative's key record
    u32 instance_count;
    u32 mapping_start;
    u32 variable_count;
    u32 stride;
    const InstanceVariableMap *variables;
};

struct RenderJobMerger::OrderRecord {
    u32 count;
    u32 group;
};

struct RenderJobMerger::GroupOutput {
    u32 entries_before;
    u32 first_sub_group;
    u32 sub_group_count;
};

struct RenderJobMerger::TaskParameters {
    RenderJobMerger *merger;
    void (*work)(RenderJobMerger &merger, u32 begin, u32 end);
    u32 begin;
    u32 end;
    u32 *done; // set to 1 once the work has ended
};

namespace render_job_merger_detail {

const char CATEGORY[] = "RenderJobMerger";
constexpr u64 BELOW_MERGE_BIT = SORT_KEY_MERGEABLE - 1;
constexpr u32 ELEMENT_FORMAT_FLOAT4 = 1;
constexpr u32 SUB_GROUPS_PER_MAPPING_TASK = 128;
constexpr u32 ENTRIES_PER_UPDATE_TASK = 256;
constexpr u32 MATRIX_BYTES = 64;

template <class T> T read_at(const char *payload, u64 offset)
{
    T value;
    std::memcpy(&value, payload + offset, sizeof value);
    return value;
}

u32 pass_bits(u64 sort_key)
{
    return u32(sort_key & 7);
}

const RenderPacket *last_packet(const RenderPacket *packet)
{
    while (packet->next)
        packet = packet->next;
    return packet;
}

char *payload_of(const RenderPacket *packet)
{
    return const_cast<char *>(reinterpret_cast<const char *>(packet)) + packet->payload_offset;
}

u32 payload_size_of(const RenderPacket *packet)
{
    return packet->size - packet->payload_offset;
}

u64 align8(u64 bytes)
{
    return (bytes + 7) & ~u64(7);
}

} // namespace render_job_merger_detail

namespace rjm = render_job_merger_detail;

RenderJobMerger::RenderJobMerger(D3DRenderDevice &device, Allocator &allocator, ThreadPool *pool)
    : m_allocator(&allocator), m_device(&device), m_pool(pool), m_group_contexts(allocator), m_groups(allocator),
      m_merged(allocator), m_scratch(allocator), m_done(allocator), m_mapping(allocator), m_warned(allocator)
{
    m_buffer.size = 0;
    m_buffer.element_format = rjm::ELEMENT_FORMAT_FLOAT4;
    m_buffer.data = nullptr;
    m_buffer.updatable = TYPED_BUFFER_CPU_WRITTEN;
    m_buffer.uav = false;
    // Made on the renderer thread as executing a resource context would make it, without needing a packet tag.
    m_buffer.handle = device.handle_pool().allocate_index(HANDLE_RAW_BUFFER);
    device.resource_manager().create_buffer_resource(&m_buffer, nullptr);
}

RenderJobMerger::~RenderJobMerger()
{
    end_dispatch();
    const u32 handle = m_buffer.handle;
    m_device->resource_manager().release_resource(&m_buffer);
    m_device->handle_pool().free_index(handle);
}

void RenderJobMerger::end_dispatch()
{
    for (RenderContext *context : m_group_contexts)
        m_device->release_render_context(context);
    m_group_contexts.clear();
    m_groups.clear();
}

bool RenderJobMerger::mergeable(const RenderContextEntry &entry)
{
    if (!(entry.flags & ENTRY_RENDER_JOB) || !entry.packet)
        return false;
    const RenderPacket *packet = rjm::last_packet(entry.packet);
    if (packet->kind != PACKET_RENDER_JOB || packet->payload_offset < sizeof(RenderPacket) ||
        packet->size < packet->payload_offset + DrawRecord::HEADER_SIZE)
        return false;
    const char *payload = rjm::payload_of(packet);
    // Without constants of its own the job's header would be read as instance data and its draw counts would
    // receive the buffer handle.
    const u32 constants = rjm::read_at<u32>(payload, offsetof(DrawRecord, constants_offset));
    if (constants == 0 || constants >= rjm::payload_size_of(packet))
        return false;
    const u32 shader = rjm::read_at<u32>(payload, offsetof(DrawRecord, shader_handle));
    const ShaderPassDesc *pass = m_device->instance_pass(shader, entry.sort_key);
    if (!pass)
        return false;
    // Elements are 16 bytes: an instance that does not start on an element would be addressed wrongly.
    if (pass->instance_stride % 16 != 0) {
        const u64 id = reinterpret_cast<u64>(pass);
        if (std::find(m_warned.begin(), m_warned.end(), id) == m_warned.end()) {
            m_warned.push_back(id);
            log_warning(rjm::CATEGORY,
                        format_message("shader 0x%08x: a pass with an instance stride of %u bytes (not a multiple of "
                                       "16) is drawn unmerged",
                                       shader, pass->instance_stride));
        }
        return false;
    }
    return true;
}

void RenderJobMerger::merge(Array<RenderContextEntry> &sorted_entries)
{
    m_groups.clear();
    m_merged.clear();
    m_tasks_run = 0;
    m_sub_group_count = 0;
    if ((m_buffer.handle & 0xffffff) == RenderHandlePool::NO_INDEX)
        return;
    bool open = false;
    u64 open_key = 0;
    for (RenderContextEntry &entry : sorted_entries) {
        const u64 high = entry.sort_key & ~rjm::BELOW_MERGE_BIT;
        if (open && high != open_key) {
            close_group();
            open = false;
        }
        if (!(entry.sort_key & SORT_KEY_MERGEABLE))
            continue;
        if (!mergeable(entry)) {
            // It keeps its slot, so the group's slots would not be consecutive past it.
            if (open)
                close_group();
            open = false;
            continue;
        }
        if (!open) {
            m_groups.push_back({nullptr, &entry, m_merged.size(), 0});
            open = true;
            open_key = high;
        }
        m_merged.push_back(entry);
        entry.sort_key = 0;
        entry.packet = nullptr;
    }
    if (open)
        close_group();
    if (!m_merged.empty())
        build_merged_jobs();
}

void RenderJobMerger::close_group()
{
    MergeGroup &group = m_groups.back();
    group.count = m_merged.size() - group.first;
    group.context = m_device->new_render_context();
    if (group.context && group.context->packet_allocator()) {
        m_group_contexts.push_back(group.context);
        return;
    }
    // Nothing to record the rebuilt jobs in: the group draws as it was.
    log_error(rjm::CATEGORY, "no render context or packet memory for a merge group; its jobs are drawn unmerged");
    m_device->release_render_context(group.context);
    for (u32 k = 0; k < group.count; ++k)
        group.first_slot[k] = m_merged[group.first + k];
    m_merged.resize(group.first);
    m_groups.pop_back();
}

void RenderJobMerger::restore_all()
{
    for (const MergeGroup &group : m_groups)
        for (u32 k = 0; k < group.count; ++k)
            group.first_slot[k] = m_merged[group.first + k];
    m_groups.clear();
    m_merged.clear();
}

void RenderJobMerger::size_scratch(u32 entries, u32 groups)
{
    const u32 tasks =
        std::max({groups, (entries + rjm::SUB_GROUPS_PER_MAPPING_TASK - 1) / rjm::SUB_GROUPS_PER_MAPPING_TASK, 1u});
    const u64 sizes[] = {
        rjm::align8(u64(entries) * sizeof(KeyRecord)),    rjm::align8(u64(entries) * sizeof(EntryRecord)),
        rjm::align8(u64(entries) * sizeof(UpdateRecord)), rjm::align8(u64(entries) * sizeof(SubGroup)),
        rjm::align8(u64(groups) * sizeof(OrderRecord)),   rjm::align8(u64(groups) * sizeof(GroupOutput)),
        rjm::align8(u64(tasks) * sizeof(TaskParameters)), rjm::align8(u64(tasks) * sizeof(ThreadPoolTask)),
    };
    u64 total = 0;
    for (u64 s : sizes)
        total += s;
    m_scratch.resize(u32(total / 8));
    char *at = reinterpret_cast<char *>(m_scratch.data());
    void *tables[8];
    for (u32 i = 0; i < 8; ++i) {
        tables[i] = at;
        at += sizes[i];
    }
    m_keys = static_cast<KeyRecord *>(tables[0]);
    m_entries = static_cast<EntryRecord *>(tables[1]);
    m_updates = static_cast<UpdateRecord *>(tables[2]);
    m_sub_groups = static_cast<SubGroup *>(tables[3]);
    m_order = static_cast<OrderRecord *>(tables[4]);
    m_outputs = static_cast<GroupOutput *>(tables[5]);
    m_parameters = static_cast<TaskParameters *>(tables[6]);
    m_tasks = tables[7];
}

void RenderJobMerger::start_stage(const char *name, void (*work)(RenderJobMerger &, u32, u32), u32 task_count,
                                  u32 per_task, u32 items)
{
    m_done.resize(task_count);
    auto *tasks = static_cast<ThreadPoolTask *>(m_tasks);
    for (u32 k = 0; k < task_count; ++k) {
        m_done[k] = 0;
        TaskParameters &p = m_parameters[k];
        p.merger = this;
        p.work = work;
        p.done = &m_done[k];
        if (per_task == 0) {
            // One task per group, largest first.
            p.begin = m_order[k].group;
            p.end = p.begin + 1;
        } else {
            p.begin = std::min(k * per_task, items);
            p.end = std::min(p.begin + per_task, items);
        }
        tasks[k] = {run_task, &p, name};
    }
    m_tasks_run += task_count;
    if (!m_pool) {
        for (u32 k = 0; k < task_count; ++k)
            run_task(&m_parameters[k]);
        return;
    }
    m_pool->add_tasks(tasks, task_count, 0);
}

void RenderJobMerger::run_task(void *data)
{
    auto &t = *static_cast<TaskParameters *>(data);
    t.work(*t.merger, t.begin, t.end);
    std::atomic_ref<u32>(*t.done).store(1, std::memory_order_release);
}

void RenderJobMerger::wait_stage()
{
    if (!m_pool)
        return;
    for (u32 k = 0; k < m_done.size(); ++k)
        while (std::atomic_ref<u32>(m_done[k]).load(std::memory_order_acquire) == 0)
            if (!m_pool->run_one_task())
                spin_pause();
}

void RenderJobMerger::build_merged_jobs()
{
    const u32 entries = m_merged.size();
    const u32 groups = m_groups.size();
    size_scratch(entries, groups);

    for (u32 i = 0; i < entries; ++i) {
        const RenderPacket *packet = rjm::last_packet(m_merged[i].packet);
        char *payload = rjm::payload_of(packet);
        m_entries[i] = {payload, m_merged[i].sort_key, rjm::payload_size_of(packet)};
        m_keys[i] = {rjm::read_at<i64>(payload, BATCH_KEY_OFFSET), rjm::pass_bits(m_merged[i].sort_key), i};
    }

    for (u32 g = 0; g < groups; ++g)
        m_order[g] = {m_groups[g].count, g};
    std::sort(m_order, m_order + groups, [](const OrderRecord &a, const OrderRecord &b) {
        return a.count != b.count ? a.count > b.count : a.group < b.group;
    });

    start_stage("sort_jobs_in_merge_group", sort_jobs_in_merge_group, groups, 0, groups);
    wait_stage();

    // Sub-groups: runs of equal batch key and pass in each group's sorted order.
    u32 s = 0;
    for (u32 g = 0; g < groups; ++g) {
        const MergeGroup &group = m_groups[g];
        m_outputs[g] = {group.first, s, 0};
        for (u32 k = group.first; k < group.first + group.count; ++k) {
            const KeyRecord &key = m_keys[k];
            if (k == group.first || key.batch_key != m_keys[k - 1].batch_key || key.pass != m_keys[k - 1].pass) {
                const EntryRecord &representative = m_entries[key.entry];
                m_sub_groups[s] = {
                    representative.sort_key, 0, representative.size, representative.payload, k, 0, 0, 0, 0, nullptr};
                ++s;
                ++m_outputs[g].sub_group_count;
            }
            ++m_sub_groups[s - 1].instance_count;
        }
    }
    m_sub_group_count = s;

    // Layout: every instance gets a slot of its pass's stride in one buffer for the whole dispatch.
    m_mapping.clear();
    u64 offset = 0;
    for (u32 i = 0; i < m_sub_group_count; ++i) {
        SubGroup &sub = m_sub_groups[i];
        const u32 shader = rjm::read_at<u32>(sub.payload, offsetof(DrawRecord, shader_handle));
        const ShaderInstanceInfo info = m_device->shader_variable_info(shader, sub.sort_key);
        sub.first_element = u32(offset / 16);
        sub.mapping_start = m_mapping.size();
        sub.variable_count = info.variable_count;
        sub.stride = info.stride;
        sub.variables = info.variables;
        m_mapping.resize(m_mapping.size() + info.variable_count);
        for (u32 k = 0; k < sub.instance_count; ++k) {
            const EntryRecord &entry = m_entries[m_keys[sub.first_key + k].entry];
            m_updates[sub.first_key + k] = {entry.payload,
                                            entry.size,
                                            rjm::read_at<u32>(entry.payload, offsetof(DrawRecord, constants_offset)),
                                            u32(offset + u64(k) * info.stride),
                                            sub.mapping_start,
                                            info.variable_count};
        }
        offset += u64(sub.instance_count) * info.stride;
        if (offset > 0xffffffffull) {
            log_error(rjm::CATEGORY, "the instance data of one dispatch exceeds 4 GiB; nothing is merged");
            restore_all();
            return;
        }
    }

    const u32 mapping_tasks =
        (m_sub_group_count + rjm::SUB_GROUPS_PER_MAPPING_TASK - 1) / rjm::SUB_GROUPS_PER_MAPPING_TASK;
    start_stage("variable_mapping_kernel", variable_mapping_kernel, mapping_tasks, rjm::SUB_GROUPS_PER_MAPPING_TASK,
                m_sub_group_count);
    m_buffer.size = u32(offset);
    m_data = nullptr;
    RenderContext &first = *m_groups[0].context;
    if (offset) {
        m_data = static_cast<char *>(
            first.reserve_buffer_update(&m_buffer, m_sub_groups[0].sort_key, 0, 0xffffffffu, nullptr, 0, 0));
    }
    wait_stage();
    if (offset && !m_data) {
        log_error(rjm::CATEGORY, "the instance buffer update could not be recorded; nothing is merged");
        restore_all();
        return;
    }

    if (m_data) {
        const u32 update_tasks = (entries + rjm::ENTRIES_PER_UPDATE_TASK - 1) / rjm::ENTRIES_PER_UPDATE_TASK;
        start_stage("update_kernel", update_kernel, update_tasks, rjm::ENTRIES_PER_UPDATE_TASK, entries);
        wait_stage();
        first.unmap(m_data);
    }

    start_stage("merger_update_merged_groups", update_merged_groups, groups, 0, groups);
    wait_stage();
    m_data = nullptr;
}

void RenderJobMerger::sort_jobs_in_merge_group(RenderJobMerger &merger, u32 group, u32)
{
    const MergeGroup &g = merger.m_groups[group];
    std::sort(merger.m_keys + g.first, merger.m_keys + g.first + g.count, [](const KeyRecord &a, const KeyRecord &b) {
        return a.batch_key != b.batch_key ? a.batch_key < b.batch_key : a.pass < b.pass;
    });
}

void RenderJobMerger::variable_mapping_kernel(RenderJobMerger &merger, u32 begin, u32 end)
{
    for (u32 i = begin; i < end; ++i) {
        const SubGroup &sub = merger.m_sub_groups[i];
        MappingEntry *to = merger.m_mapping.data() + sub.mapping_start;
        for (u32 v = 0; v < sub.variable_count; ++v) {
            const InstanceVariableMap &from = sub.variables[v];
            // A copy that would leave the instance's slot (into the next one, or past the buffer) is dropped.
            const bool fits =
                from.destination_offset <= sub.stride && from.size <= sub.stride - from.destination_offset;
            to[v] = {from.source_offset, fits ? from.size : 0, from.destination_offset};
        }
    }
}

void RenderJobMerger::update_kernel(RenderJobMerger &merger, u32 begin, u32 end)
{
    for (u32 i = begin; i < end; ++i) {
        const UpdateRecord &u = merger.m_updates[i];
        const MappingEntry *mapping = merger.m_mapping.data() + u.mapping_start;
        for (u32 v = 0; v < u.variable_count; ++v) {
            const MappingEntry &m = mapping[v];
            const u64 source = u64(u.constants_offset) + m.source;
            if (m.size == 0 || source + m.size > u.payload_size)
                continue;
            char *to = merger.m_data + u.slot_offset + m.destination;
            if (m.size == rjm::MATRIX_BYTES) {
                f32 matrix[16], transposed[16];
                std::memcpy(matrix, u.payload + source, sizeof matrix);
                for (u32 r = 0; r < 4; ++r)
                    for (u32 c = 0; c < 4; ++c)
                        transposed[c * 4 + r] = matrix[r * 4 + c];
                std::memcpy(to, transposed, sizeof transposed);
            } else {
                std::memcpy(to, u.payload + source, m.size);
            }
        }
    }
}

void RenderJobMerger::update_merged_groups(RenderJobMerger &merger, u32 group, u32)
{
    merger.rebuild_group(group);
}

void RenderJobMerger::rebuild_group(u32 g)
{
    const MergeGroup &group = m_groups[g];
    const GroupOutput &out = m_outputs[g];
    RenderContext &context = *group.context;
    const SubGroup *subs = m_sub_groups + out.first_sub_group;

    u32 slot = 0;
    RenderPacket *tail = nullptr;     // the packet of the last filled slot
    RenderPacket *in_front = nullptr; // the buffer update, when it runs in front of the first job
    if (!context.entries().empty()) {
        const RenderContextEntry update = context.entries()[0];
        // With every slot taken the last job is chained behind the last slot and runs under that slot's key, which
        // only draws the right pass when both jobs share it; otherwise the update goes in front of the first job.
        const u32 n = out.sub_group_count;
        if (n >= group.count && n >= 2 &&
            rjm::pass_bits(subs[n - 1].sort_key) != rjm::pass_bits(subs[n - 2].sort_key)) {
            in_front = update.packet;
        } else {
            group.first_slot[0] = update;
            tail = update.packet;
            slot = 1;
        }
    }

    for (u32 s = 0; s < out.sub_group_count; ++s) {
        const SubGroup &sub = subs[s];
        RenderPacket *packet = allocate_render_packet(context.packet_allocator(), PACKET_RENDER_JOB, sub.payload_size);
        if (!packet) {
            log_error(rjm::CATEGORY, format_message("could not record a merged render job of %u bytes; %u instances "
                                                    "are not drawn",
                                                    sub.payload_size, sub.instance_count));
            continue;
        }
        char *payload = packet->payload();
        std::memcpy(payload, sub.payload, sub.payload_size);
        m_device->write_shader_constants({rjm::read_at<u32>(payload, offsetof(DrawRecord, shader_handle)), sub.sort_key,
                                          payload, sub.payload_size, m_buffer.handle, sub.first_element});
        std::memcpy(payload + offsetof(DrawRecord, instance_count), &sub.instance_count, 4);

        RenderPacket *head = packet;
        if (in_front) {
            in_front->next = packet;
            head = in_front;
            in_front = nullptr;
        }
        if (slot < group.count) {
            // Each rebuilt job keeps its own key: the executor picks the pass from it.
            group.first_slot[slot].sort_key = sub.sort_key;
            group.first_slot[slot].packet = head;
            ++slot;
        } else {
            tail->next = head;
        }
        tail = packet;
    }
    if (in_front)
        group.first_slot[0] = context.entries()[0];
}

} // namespace ironfern
