// The culling state of one view against one CullableSoA: per entry the answer of the last test (mask: 0 culled,
// anything else visible), the store slot it refers to (indices), and the rectangle its box covers on screen in
// normalised device coordinates; the tasks still running on it; and the number of entries.
//
// The owner gives the six arrays, each with room for the store's live count rounded up to four and 16-byte aligned,
// sets count to that rounded live count, then runs: sphere launch and wait, compaction (1, 1), box launch and wait,
// compaction (0, 1) or (0, 0). Entry i is store slot i until the first compaction and slot indices[i] after it. A
// result whose store is null is skipped by every operation; one result has at most one task group pending, and a
// wait must come before anything reads its outputs or the result is reused.
//
// The launches (frustum_culling.h) queue thread-pool tasks that each write their own chunk of entries and then
// publish their completion word with a release store; the waits run on the thread that launched, take each word
// with an acquire load (running queued tasks meanwhile), and free what the launch allocated.
#pragma once

#include "foundation/types.h"

#include <atomic>

namespace ironfern {

class Allocator;
class CullableSoA;
class ThreadPool;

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

// The records of one launch on one result, allocated together (16-byte aligned, stride bytes apart).
struct CullingTaskGroup {
    Allocator *allocator = nullptr;
    ThreadPool *pool = nullptr;
    char *records = nullptr;
    u32 record_count = 0;
    u32 stride = 0;

    CullingTask &record(u32 k) const { return *reinterpret_cast<CullingTask *>(records + u64(k) * stride); }
};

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

private:
    void wait_pending();
};

} // namespace ironfern
