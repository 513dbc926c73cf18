// Stable sorting of render-context sort entries by their 64-bit key: equal keys keep the order in which the contexts
// and their entries come. The sorter owns scratch arrays on the allocator it is given and keeps them between sorts,
// so a device that sorts every frame allocates only when a frame holds more entries than any before; it also keeps the
// last sort's digits, counted again while the next sort reads its keys. One thread at a
// time per sorter (the device's sorter: the renderer thread). An allocation the allocator refuses ends the process
// with a message, as every array's does.
#pragma once

#include "foundation/array.h"
#include "render/render_context.h"

namespace ironfern {

class RenderEntrySort {
public:
    explicit RenderEntrySort(Allocator &allocator);
    RenderEntrySort(const RenderEntrySort &) = delete;
    RenderEntrySort &operator=(const RenderEntrySort &) = delete;

    // Empties out, then fills it with the entries of every context in order, sorted.
    void gather_and_sort(RenderContext *const *contexts, u32 count, Array<RenderContextEntry> &out);
    // Sorts the entries where they are.
    void sort(Array<RenderContextEntry> &entries);

    // What a radix pass moves: the varying key bits (at most 32) with the entry's other fields, or all of them with
    // a reference to the entry.
    struct NarrowItem {
        RenderPacket *packet;
        u32 flags;
        u32 key;
    };
    struct WideItem {
        u64 key;
        u64 ref;
    };
    // The digits a sort moves on: passes digits of at most width bits, each the key's bits from its shift up
    // under its mask.
    struct DigitPlan {
        u32 width;
        u32 passes;
        u32 shifts[8];
        u32 masks[8];
    };

private:
    // Writes the sources' entries, sorted, to out (not one of them) and answers true; answers false, writing
    // nothing, when they are already in order and copy_if_in_order is false.
    bool sort_sources(const RenderContextEntry *const *sources, const u32 *sizes, u32 count, u32 total,
                      Array<RenderContextEntry> &out, bool copy_if_in_order);

    Array<NarrowItem> m_narrow[2];
    Array<WideItem> m_wide[2];
    Array<u32> m_counts;
    DigitPlan m_plan{}; // the last radix sort's; passes 0 before the first
    Array<const RenderContextEntry *> m_sources;
    Array<u32> m_sizes;
};

} // namespace ironfern
