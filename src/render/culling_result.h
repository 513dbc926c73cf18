// The culling state of one view against one CullableSoA: per entry the answer of the last test (mask: 0 culled,
// anything else visible), the store slot it refers to (indices), and the rectangle its box covers on screen in
// normalised device coordinates; the tasks still running on it; and the number of entries.
//
// The owner gives the six arrays, each with room for the store's live count rounded up to four and 16-byte aligned,
// sets count to that rounded live count, then runs: sphere launch and wait, compaction (1, 1), box launch and wait,
// compaction (0, 1) or (0, 0), and optionally occlusion (occlusion_culling.h) and compaction (0, x) again. Entry i is
// store slot i until the first compaction and slot indices[i] after it. A result whose store is null is skipped by
// every operation; one result has at most one task group pending, and a wait must come before anything reads its
// outputs or the result is reused.
//
// The launches (frustum_culling.h, occlusion_culling.h) queue thread-pool tasks that each write their own chunk of
// entries and then publish their completion word with a release store; the waits run on the thread that launched, take
// each word with an acquire load (running queued tasks meanwhile), and free what the launch allocated.
#pragma once

#include "foundation/allocator.h"

#include <atomic>
#include <new>

namespace ironfern {

class CullableSoA;
class ThreadPool;
struct CullingResult;
struct OccluderSet;

// The visible word the sphere and box tests write: the bits of -1.0f.
inline constexpr u32 CULLING_VISIBLE = 0xbf800000u;
// Bit of the store's flags byte that keeps an object whatever its mask.
inline constexpr u32 CULLING_NEVER_CULLED = 0x4;

// What every task record begins with: its completion word (0 queued, 1 done) and its chunk.
struct CullingTask {
    std::atomic<i32> done{0};
    u32 first = 0;
    u32 count = 0;
};

// The records of one launch on one result, allocated together (16-byte aligned, stride bytes apart), and an optional
// read-only block the records share (16-byte aligned), freed with them.
struct CullingTaskGroup {
    Allocator *allocator = nullptr;
    ThreadPool *pool = nullptr;
    char *records = nullptr;
    u32 record_count = 0;
    u32 stride = 0;
    void *shared = nullptr;

    CullingTask &record(u32 k) const { return *reinterpret_cast<CullingTask *>(records + u64(k) * stride); }
    template <class Task> Task &task(u32 k) const { return *reinterpret_cast<Task *>(records + u64(k) * stride); }
};

// A group of record_count default-initialised Task records from allocator (arrays without initialisers unset).
template <class Task>
CullingTaskGroup *make_culling_task_group(Allocator &allocator, ThreadPool &pool, u32 record_count)
{
    CullingTaskGroup *group = allocator.make_new<CullingTaskGroup>();
    group->allocator = &allocator;
    group->pool = &pool;
    group->record_count = record_count;
    group->stride = sizeof(Task);
    if (record_count) {
        const u64 size = u64(record_count) * sizeof(Task);
        MemoryBlock block = allocator.allocate(size, 16);
        if (!block.pointer)
            allocation_failed(allocator, size, 16);
        group->records = static_cast<char *>(block.pointer);
        // Default-initialised, not zeroed: the launch writes every parameter, and zeroing first would double the
        // stores of a launch over many records, all made before any task may start.
        for (u32 k = 0; k < record_count; ++k)
            new (group->records + u64(k) * sizeof(Task)) Task;
    }
    return group;
}

// ceil(n / chunk) records, record k covering [min(k chunk, n), + min(chunk, n - first)).
template <class Task>
CullingTaskGroup *make_chunked_culling_task_group(Allocator &allocator, ThreadPool &pool, u32 n, u32 chunk)
{
    const u32 tasks = u32((u64(n) + chunk - 1) / chunk);
    CullingTaskGroup *group = make_culling_task_group<Task>(allocator, pool, tasks);
    for (u32 k = 0; k < tasks; ++k) {
        Task &t = group->task<Task>(k);
        t.first = u64(k) * chunk < n ? k * chunk : n;
        t.count = chunk < n - t.first ? chunk : n - t.first;
    }
    return group;
}

// Queues every record of the pending groups of the n results that have a store, in result order, with one
// ThreadPool::add_tasks call at the back; the descriptor array comes from allocator and is freed before it returns.
void queue_culling_tasks(u32 n, CullingResult *results, Allocator &allocator, ThreadPool &pool,
                         void (*function)(void *), const char *name);

// compact_visible one entry at a time, as it runs where the processor lacks AVX-512 (where it has it, sixteen entries
// a step, with the same outputs): exposed so that both can be compared.
void compact_visible_one_by_one(CullingResult &result, bool by_slot, bool skip_rects);

struct CullingResult {
    CullingTaskGroup *pending = nullptr;
    u32 *mask = nullptr;
    u32 *indices = nullptr;
    f32 *rect_min_x = nullptr;
    f32 *rect_min_y = nullptr;
    f32 *rect_max_x = nullptr;
    f32 *rect_max_y = nullptr;
    CullableSoA *store = nullptr;
    u32 count = 0;

    // Each waits for every task of the pending group, in order, and frees the group; nothing when none is pending.
    void wait_sphere_culling() { wait_pending(); }
    void wait_obb_culling() { wait_pending(); }
    void wait_occlusion_culling() { wait_pending(); }
    void wait_build_indirection() { wait_pending(); }

    // Keeps, in order and in place, the entries whose mask is nonzero or whose slot is never culled; slots at or
    // past the store's live count are dropped. by_slot: entry i is slot i (else indices[i]); skip_rects: the
    // rectangles are not moved. indices then holds the kept slots, zeroed up to the next multiple of four, and count
    // their number.
    void compact_visible(bool by_slot, bool skip_rects);

    // Queues the occlusion test of every entry against the set's found occluders (occlusion_culling.h); nothing, and
    // pending untouched, when count is 0, the store or the set is null or the set found no occluder.
    void start_occlusion_culling(Allocator &allocator, const OccluderSet *set);

private:
    void wait_pending();
};

} // namespace ironfern
