#include "render/d3d11/render_job_merger.h"

#include "foundation/log.h"
#include "foundation/thread_pool.h"
#include "os/thread.h"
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
#include <utility>

#include <xmmintrin.h>

namespace ironfern {

struct RenderJobMerger::SubGroup {
    u64 sort_key; // of the representative
    u32 offset;   // of the first instance in the buffer
    u32 first_element;
    u32 payload_size;
    char *payload;
    u32 first_key; // the representative's key record
    u32 instance_count;
    u32 mapping_start;
    u32 variable_count;
    u32 stride;
    u32 source_end; // bytes past the constants that the copies read, at most: what is fetched ahead
    const InstanceVariableMap *variables;
    const KeyRecord *keys; // the sorted key table of its group, indexed by key record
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
constexpr u32 HEADERS_AHEAD = 16;
constexpr u32 CONSTANTS_AHEAD = 16;
// Jobs the update stage runs each copy over before the next copy.
constexpr u32 JOBS_PER_RUN = 16;
// Below this a group's keys are few enough for a comparison sort; above, a radix sort over the key's bytes.
constexpr u32 RADIX_SORT_FROM = 64;
// The key fields a mergeable check reads: the packet's header and the job record's batch key to shader handle.
constexpr u32 HEADER_READ_END = u32(sizeof(RenderPacket)) + u32(offsetof(DrawRecord, shader_handle)) + 4;

// Always inlined: a call to a function that only prefetches has no effect the optimiser keeps.
[[gnu::always_inline]] inline void prefetch_header(const RenderContextEntry &entry)
{
    if (!(entry.sort_key & SORT_KEY_MERGEABLE))
        return;
    const char *packet = reinterpret_cast<const char *>(entry.packet);
    __builtin_prefetch(packet);
    __builtin_prefetch(packet + sizeof(RenderPacket) - 1);
    __builtin_prefetch(packet + sizeof(RenderPacket) + RenderJobMerger::BATCH_KEY_OFFSET);
    __builtin_prefetch(packet + HEADER_READ_END - 1);
}

// Rows become columns: the shaders read instance matrices column by column.
void transpose_matrix(const char *from, char *to)
{
    __m128 r0 = _mm_loadu_ps(reinterpret_cast<const f32 *>(from));
    __m128 r1 = _mm_loadu_ps(reinterpret_cast<const f32 *>(from + 16));
    __m128 r2 = _mm_loadu_ps(reinterpret_cast<const f32 *>(from + 32));
    __m128 r3 = _mm_loadu_ps(reinterpret_cast<const f32 *>(from + 48));
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(reinterpret_cast<f32 *>(to), r0);
    _mm_storeu_ps(reinterpret_cast<f32 *>(to + 16), r1);
    _mm_storeu_ps(reinterpret_cast<f32 *>(to + 32), r2);
    _mm_storeu_ps(reinterpret_cast<f32 *>(to + 48), r3);
}

// Orders keys by batch key (signed), then pass, keeping the order of equal keys, through scratch of the same count.
// Only the digits in which some keys differ get a scatter pass; the read that finds them also counts the batch key's
// lowest digit, the others get a counting pass of their own. The sorted keys stay in the table the last pass wrote,
// which is answered (no copy back).
const RenderJobMerger::KeyRecord *radix_sort_keys(RenderJobMerger::KeyRecord *keys, RenderJobMerger::KeyRecord *scratch,
                                                  u32 count)
{
    using KeyRecord = RenderJobMerger::KeyRecord;
    constexpr u32 DIGITS = 9; // the pass, then the batch key's eight bytes from the lowest
    const auto digit = [](const KeyRecord &k, u32 d) -> u32 {
        if (d == 0)
            return k.order >> RenderJobMerger::ENTRY_BITS;
        return u32(((u64(k.batch_key) ^ (u64(1) << 63)) >> (8 * (d - 1))) & 0xff);
    };
    // Counts do not depend on the order, so the lowest digit's serve whichever pass runs first.
    u32 low_counts[256];
    std::memset(low_counts, 0, sizeof low_counts);
    u64 key_or = 0, key_and = ~u64(0);
    u32 order_or = 0, order_and = ~0u;
    for (u32 i = 0; i < count; ++i) {
        const u64 key = u64(keys[i].batch_key);
        key_or |= key;
        key_and &= key;
        order_or |= keys[i].order;
        order_and &= keys[i].order;
        ++low_counts[key & 0xff];
    }
    const u64 key_differs = key_or ^ key_and;
    const u32 pass_differs = (order_or ^ order_and) >> RenderJobMerger::ENTRY_BITS;
    KeyRecord *from = keys, *to = scratch;
    u32 counts[256];
    for (u32 d = 0; d < DIGITS; ++d) {
        if (d == 0 ? (pass_differs & 0xff) == 0 : ((key_differs >> (8 * (d - 1))) & 0xff) == 0)
            continue; // every key has this digit
        if (d == 1) {
            std::memcpy(counts, low_counts, sizeof counts);
        } else {
            std::memset(counts, 0, sizeof counts);
            for (u32 i = 0; i < count; ++i)
                ++counts[digit(from[i], d)];
        }
        u32 sum = 0;
        for (u32 b = 0; b < 256; ++b) {
            const u32 n = counts[b];
            counts[b] = sum;
            sum += n;
        }
        for (u32 i = 0; i < count; ++i)
            to[counts[digit(from[i], d)]++] = from[i];
        std::swap(from, to);
    }
    return from;
}

[[gnu::always_inline]] inline void prefetch_range(const char *from, u32 bytes)
{
    if (bytes == 0)
        return;
    for (u32 at = 0; at < bytes; at += 64)
        __builtin_prefetch(from + at);
    __builtin_prefetch(from + bytes - 1);
}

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

[[gnu::always_inline]] inline void prefetch_constants(const RenderJobMerger::KeyRecord &key, u32 span)
{
    prefetch_range(key.constants, std::min(span, key.room));
}

// One copy for count jobs whose slots lie stride apart from slots: a job whose constants end before the copy's
// source does skips it. The size is fixed per copy, so the usual sizes get a loop of their own without a call to
// memcpy, which costs more than copying them.
template <u32 SIZE>
[[gnu::always_inline]] inline void copy_for_jobs(const RenderJobMerger::MappingEntry &m,
                                                 const RenderJobMerger::KeyRecord *keys, u32 count, char *slots,
                                                 u32 stride)
{
    // Held apart from the table: the stores below could otherwise be taken to change it.
    const u32 source = m.source, size = m.size;
    const u64 source_end = u64(source) + size;
    char *to = slots + m.destination;
    for (u32 k = 0; k < count; ++k, to += stride) {
        if (source_end > keys[k].room)
            continue;
        const char *from = keys[k].constants + source;
        if constexpr (SIZE == MATRIX_BYTES)
            transpose_matrix(from, to);
        else if constexpr (SIZE != 0)
            std::memcpy(to, from, SIZE);
        else
            std::memcpy(to, from, size);
    }
}

void copy_variable(const RenderJobMerger::MappingEntry &m, const RenderJobMerger::KeyRecord *keys, u32 count,
                   char *slots, u32 stride)
{
    switch (m.size) {
    case 0: break;
    case MATRIX_BYTES: copy_for_jobs<MATRIX_BYTES>(m, keys, count, slots, stride); break;
    case 16: copy_for_jobs<16>(m, keys, count, slots, stride); break;
    case 8: copy_for_jobs<8>(m, keys, count, slots, stride); break;
    case 4: copy_for_jobs<4>(m, keys, count, slots, stride); break;
    default: copy_for_jobs<0>(m, keys, count, slots, stride); break;
    }
}

} // namespace render_job_merger_detail

namespace rjm = render_job_merger_detail;

RenderJobMerger::RenderJobMerger(D3DRenderDevice &device, Allocator &allocator, ThreadPool *pool)
    : m_allocator(&allocator), m_device(&device), m_pool(pool), m_group_contexts(allocator), m_groups(allocator),
      m_key_records(allocator), m_scratch(allocator), m_done(allocator), m_mapping(allocator), m_warned(allocator)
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

const ShaderPassDesc *RenderJobMerger::instance_pass(u32 shader, u64 sort_key)
{
    // Either key mode takes the pass from one of these bit fields.
    const u64 bits = sort_key & (u64(7) | u64(7) << 52);
    if (!m_memo_valid || shader != m_memo_shader || bits != m_memo_key_bits) {
        m_memo_pass = m_device->instance_pass(shader, sort_key);
        m_memo_shader = shader;
        m_memo_key_bits = bits;
        m_memo_valid = true;
    }
    return m_memo_pass;
}

// Inlined into merge's loop, which it runs for every mergeable entry.
[[gnu::always_inline]] inline bool RenderJobMerger::mergeable(const RenderContextEntry &entry, KeyRecord &record)
{
    if (!(entry.flags & ENTRY_RENDER_JOB) || !entry.packet)
        return false;
    const RenderPacket *packet = rjm::last_packet(entry.packet);
    if (packet->kind != PACKET_RENDER_JOB || packet->payload_offset < sizeof(RenderPacket) ||
        packet->size < packet->payload_offset + DrawRecord::HEADER_SIZE)
        return false;
    char *payload = rjm::payload_of(packet);
    const u32 size = rjm::payload_size_of(packet);
    // Without constants of its own the job's header would be read as instance data and its draw counts would
    // receive the buffer handle.
    const u32 constants = rjm::read_at<u32>(payload, offsetof(DrawRecord, constants_offset));
    if (constants == 0 || constants >= size)
        return false;
    const u32 shader = rjm::read_at<u32>(payload, offsetof(DrawRecord, shader_handle));
    const ShaderPassDesc *pass = instance_pass(shader, entry.sort_key);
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
    record.batch_key = rjm::read_at<i64>(payload, BATCH_KEY_OFFSET);
    record.constants = payload + constants;
    record.room = size - constants;
    record.order = rjm::pass_bits(entry.sort_key) << ENTRY_BITS;
    return true;
}

void RenderJobMerger::merge(Array<RenderContextEntry> &sorted_entries)
{
    m_groups.clear();
    m_key_records.clear();
    m_tasks_run = 0;
    m_sub_group_count = 0;
    m_memo_valid = false;
    if ((m_buffer.handle & 0xffffff) == RenderHandlePool::NO_INDEX)
        return;
    bool open = false;
    u64 open_key = 0;
    RenderContextEntry *entries = sorted_entries.data();
    const u32 count = sorted_entries.size();
    if (count > MAX_MERGE_ENTRIES) {
        log_error(rjm::CATEGORY, format_message("a dispatch of %u entries is drawn unmerged (at most %u merge)", count,
                                                MAX_MERGE_ENTRIES));
        return;
    }
    // Room for every entry is made at the first mergeable one, so the loop writes through a plain pointer; the
    // table's size is brought up to date before a group is closed (which reads and may shrink it) and at the end.
    // A group's slots keep their entries until its jobs are rebuilt: nothing is copied out to be put back.
    KeyRecord *records = nullptr;
    u32 n = 0;
    const auto close = [&] {
        m_key_records.resize(n);
        close_group();
        n = m_key_records.size();
        open = false;
    };
    for (u32 i = 0; i < count; ++i) {
        // Jobs lie scattered in packet memory: their headers are fetched a few entries ahead.
        if (i + rjm::HEADERS_AHEAD < count)
            rjm::prefetch_header(entries[i + rjm::HEADERS_AHEAD]);
        RenderContextEntry &entry = entries[i];
        const u64 high = entry.sort_key & ~rjm::BELOW_MERGE_BIT;
        if (open && high != open_key)
            close();
        if (!(entry.sort_key & SORT_KEY_MERGEABLE))
            continue;
        if (!records) {
            m_key_records.grow(count);
            records = m_key_records.data();
        }
        // Written in place: a record put together on the stack and copied would wait for the job's fields.
        KeyRecord &record = records[n];
        if (!mergeable(entry, record)) {
            // It keeps its slot, so the group's slots would not be consecutive past it.
            if (open)
                close();
            continue;
        }
        if (!open) {
            m_groups.push_back({nullptr, &entry, n, 0});
            open = true;
            open_key = high;
        }
        record.order |= n++;
    }
    if (open)
        close();
    m_key_records.resize(n);
    if (n)
        build_merged_jobs();
}

void RenderJobMerger::close_group()
{
    MergeGroup &group = m_groups.back();
    group.count = m_key_records.size() - group.first;
    group.context = m_device->new_render_context();
    if (group.context && group.context->packet_allocator()) {
        m_group_contexts.push_back(group.context);
        return;
    }
    // Nothing to record the rebuilt jobs in: the group draws as it was.
    log_error(rjm::CATEGORY, "no render context or packet memory for a merge group; its jobs are drawn unmerged");
    m_device->release_render_context(group.context);
    m_key_records.resize(group.first);
    m_groups.pop_back();
}

void RenderJobMerger::restore_all()
{
    m_groups.clear();
    m_key_records.clear();
}

void RenderJobMerger::size_scratch(u32 entries, u32 groups)
{
    const u32 tasks =
        std::max({groups, (entries + rjm::SUB_GROUPS_PER_MAPPING_TASK - 1) / rjm::SUB_GROUPS_PER_MAPPING_TASK, 1u});
    const u64 sizes[] = {
        rjm::align8(u64(entries) * sizeof(KeyRecord)), rjm::align8(u64(entries) * sizeof(SubGroup)),
        rjm::align8(u64(groups) * sizeof(OrderRecord)),   rjm::align8(u64(groups) * sizeof(GroupOutput)),
        rjm::align8(u64(tasks) * sizeof(TaskParameters)), rjm::align8(u64(tasks) * sizeof(ThreadPoolTask)),
        rjm::align8(u64(groups) * sizeof(KeyRecord *)),
    };
    u64 total = 0;
    for (u64 s : sizes)
        total += s;
    m_scratch.resize(u32(total / 8));
    char *at = reinterpret_cast<char *>(m_scratch.data());
    constexpr u32 TABLES = sizeof sizes / sizeof sizes[0];
    void *tables[TABLES];
    for (u32 i = 0; i < TABLES; ++i) {
        tables[i] = at;
        at += sizes[i];
    }
    m_sort_buffer = static_cast<KeyRecord *>(tables[0]);
    m_sub_groups = static_cast<SubGroup *>(tables[1]);
    m_order = static_cast<OrderRecord *>(tables[2]);
    m_outputs = static_cast<GroupOutput *>(tables[3]);
    m_parameters = static_cast<TaskParameters *>(tables[4]);
    m_tasks = tables[5];
    m_sorted_keys = static_cast<const KeyRecord **>(tables[6]);
    m_keys = m_key_records.data();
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
    const u32 entries = m_key_records.size();
    const u32 groups = m_groups.size();
    size_scratch(entries, groups);

    for (u32 g = 0; g < groups; ++g)
        m_order[g] = {m_groups[g].count, g};
    std::sort(m_order, m_order + groups, [](const OrderRecord &a, const OrderRecord &b) {
        return a.count != b.count ? a.count > b.count : a.group < b.group;
    });

    start_stage("sort_jobs_in_merge_group", sort_jobs_in_merge_group, groups, 0, groups);
    wait_stage();

    // Sub-groups (runs of equal batch key and pass in each group's sorted order) and their layout: every instance gets
    // a slot of its pass's stride in one buffer for the whole dispatch.
    m_mapping.clear();
    u64 offset = 0;
    u32 s = 0;
    for (u32 g = 0; g < groups; ++g) {
        const MergeGroup &group = m_groups[g];
        const KeyRecord *keys = m_sorted_keys[g];
        m_outputs[g] = {group.first, s, 0};
        const u32 end = group.first + group.count;
        for (u32 k = group.first; k < end;) {
            const KeyRecord &key = keys[k];
            const u32 pass = key.order >> ENTRY_BITS;
            const auto same = [&](u32 at) {
                return keys[at].batch_key == key.batch_key && keys[at].order >> ENTRY_BITS == pass;
            };
            // Equal keys lie together in the sorted table: the run's end is found by steps that double while they
            // stay in it, then by halving the last step, instead of comparing every key of a long run.
            u32 n = 1, step = 1, probe = k + 1;
            for (; probe < end && same(probe); probe = k + n + step - 1) {
                n += step;
                step *= 2;
            }
            u32 lo = k + n;
            for (u32 hi = std::min(probe, end); lo < hi;) {
                const u32 mid = lo + (hi - lo) / 2;
                if (same(mid))
                    lo = mid + 1;
                else
                    hi = mid;
            }
            n = lo - k;
            // The representative's slot still holds its entry, which was found mergeable.
            const RenderContextEntry &slot = group.first_slot[(key.order & (MAX_MERGE_ENTRIES - 1)) - group.first];
            const u64 sort_key = slot.sort_key;
            const RenderPacket *packet = rjm::last_packet(slot.packet);
            char *payload = rjm::payload_of(packet);
            const u32 payload_size = rjm::payload_size_of(packet);
            const u32 shader = rjm::read_at<u32>(payload, offsetof(DrawRecord, shader_handle));
            const ShaderInstanceInfo info = m_device->shader_variable_info(shader, sort_key);
            u64 source_end = 0;
            for (u32 v = 0; v < info.variable_count; ++v)
                source_end = std::max(source_end, u64(info.variables[v].source_offset) + info.variables[v].size);
            m_sub_groups[s] = {sort_key,
                               u32(offset),
                               u32(offset / 16),
                               payload_size,
                               payload,
                               k,
                               n,
                               m_mapping.size(),
                               info.variable_count,
                               info.stride,
                               u32(std::min<u64>(source_end, 0xffffffffu)),
                               info.variables,
                               keys};
            m_mapping.resize(m_mapping.size() + info.variable_count);
            ++s;
            ++m_outputs[g].sub_group_count;
            offset += u64(n) * info.stride;
            if (offset > 0xffffffffull) {
                log_error(rjm::CATEGORY, "the instance data of one dispatch exceeds 4 GiB; nothing is merged");
                m_sub_group_count = 0;
                restore_all();
                return;
            }
            k += n;
        }
    }
    m_sub_group_count = s;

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
    KeyRecord *keys = merger.m_keys + g.first;
    // Entries come in ascending order, so the entry breaks ties as a stable sort would: the instance order repeats.
    if (g.count < rjm::RADIX_SORT_FROM) {
        std::sort(keys, keys + g.count, [](const KeyRecord &a, const KeyRecord &b) {
            if (a.batch_key != b.batch_key)
                return a.batch_key < b.batch_key;
            return a.order < b.order;
        });
        merger.m_sorted_keys[group] = merger.m_keys;
        return;
    }
    merger.m_sorted_keys[group] = rjm::radix_sort_keys(keys, merger.m_sort_buffer + g.first, g.count) - g.first;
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
    const SubGroup *subs = merger.m_sub_groups;
    // The sub-group holding the first key: the last one starting at or before it.
    const SubGroup *sub = std::upper_bound(subs, subs + merger.m_sub_group_count, begin,
                                           [](u32 key, const SubGroup &s) { return key < s.first_key; }) -
                          1;
    // Each job's constants are fetched a few jobs ahead, over the span of its sub-group's copies; groups' sorted keys
    // may lie in different tables, so the job ahead is found through its own sub-group.
    const SubGroup *ahead = sub;
    u32 ahead_end = ahead->first_key + ahead->instance_count;
    const auto fetch = [&](u32 a) {
        while (a >= ahead_end) {
            ++ahead;
            ahead_end = ahead->first_key + ahead->instance_count;
        }
        rjm::prefetch_constants(ahead->keys[a], ahead->source_end);
    };
    for (u32 i = begin; i < end && i < begin + rjm::CONSTANTS_AHEAD; ++i)
        fetch(i);
    const MappingEntry *mappings = merger.m_mapping.data();
    for (u32 i = begin; i < end;) {
        while (i >= sub->first_key + sub->instance_count)
            ++sub;
        // One sub-group's run within this task, a few jobs at a time: each copy runs over the jobs with its size
        // known (the jobs' constants stay in the first-level cache between the copies), and a job's copies still run
        // in their table's order.
        const u32 stop = std::min(end, sub->first_key + sub->instance_count);
        const KeyRecord *keys = sub->keys;
        const MappingEntry *mapping = mappings + sub->mapping_start;
        const u32 variables = sub->variable_count;
        const u32 stride = sub->stride;
        char *slots = merger.m_data + sub->offset + u64(i - sub->first_key) * stride;
        while (i < stop) {
            const u32 n = std::min(rjm::JOBS_PER_RUN, stop - i);
            for (u32 a = i + rjm::CONSTANTS_AHEAD; a < end && a < i + rjm::CONSTANTS_AHEAD + n; ++a)
                fetch(a);
            for (u32 v = 0; v < variables; ++v)
                rjm::copy_variable(mapping[v], keys + i, n, slots, stride);
            i += n;
            slots += u64(n) * stride;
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
    // The slots past the rebuilt jobs still hold the jobs they stand for: emptied, each keeping its flags.
    for (; slot < group.count; ++slot) {
        group.first_slot[slot].sort_key = 0;
        group.first_slot[slot].packet = nullptr;
    }
    if (in_front)
        group.first_slot[0] = context.entries()[0];
}

} // namespace ironfern
