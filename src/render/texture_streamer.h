// Texture streaming's loader: one slot per streamable texture, created on the GPU with only the small mips its
// resource carries (its base level b). When a slot's target level rises the larger mips are read from the texture's
// stream data into a fixed staging buffer (managed in 1 KB blocks) and the GPU texture is re-created with them
// through a render resource context; when it falls the texture is re-created from its existing mips. A level k is
// the number of the smallest mips on the GPU (mips N - k .. N - 1 of N). Targets come from the resource streaming
// manager and from the script commands below.
//
// Threads: add_texture, remove_texture, flush, request_highest_mip_levels and set_requested_mip_level may be called
// from any thread that posts render commands (the main thread, the resource loader); each posts one callback that
// the renderer thread runs in posting order. Without a render interface they run at once on the calling thread (as
// in tests). Everything else runs on the renderer thread only: slots, lists and staging take no lock.
// Failure: a header that fails the streaming checks, or a texture that is not 2D with one layer, is left at its
// base (warning naming the texture); a stream that cannot be opened, fails or ends early drops the request: its
// staging is freed and the slot stays at its current level (warning, once per texture); a range larger than the
// whole staging buffer is clamped to the largest level that fits (warning, once per texture).
#pragma once

#include "foundation/array.h"
#include "foundation/heap_allocator.h"
#include "render/streaming_staging.h"
#include "render/texture_streaming_header.h"

namespace ironfern {

class AsyncFile;
class RenderInterface;
class RenderResourceContext;
class StreamReader;
struct TextureResourceHeader;

class TextureStreamer {
public:
    enum ListState : u32 { QUEUED = 0, OPENING = 1, READING = 2, READY = 3, RESIDENT = 4, LIST_COUNT = 5 };
    static constexpr u32 NONE = 0xffffffffu;
    static constexpr u32 READ_CHUNK_SIZE = 0x8000;
    // Frame time steps a texture counts as seen after a visibility report.
    static constexpr f32 SEEN_TIME = 90.0f;

    // Opens bytes offset .. offset + size - 1 of a texture's stream data as a file made from allocator (freed with
    // make_delete); null when there is no stream to open.
    using OpenStreamRange = AsyncFile *(*)(void *user, u64 resource_name, u32 offset, u32 size, Allocator &allocator);

    // render_interface may be null (commands then run at once). staging_size is rounded down to whole blocks.
    TextureStreamer(Allocator &owner, RenderInterface *render_interface, u64 staging_size, OpenStreamRange open,
                    void *open_user);
    ~TextureStreamer();
    TextureStreamer(const TextureStreamer &) = delete;
    TextureStreamer &operator=(const TextureStreamer &) = delete;

    // --- Commands (posted) ---
    // description: the texture as created, holding its base mips; header: its compiled streaming header.
    void add_texture(u64 resource_name, const TextureDescription &description, const TextureResourceHeader &header);
    void remove_texture(const TextureDescription &description);
    // Every texture back to its base level.
    void flush();
    void request_highest_mip_levels();
    void set_requested_mip_level(u64 resource_name, i32 level);

    // --- Renderer thread: the frame step ---
    // queue_changed_targets, then load, recording texture re-creations into context.
    void update(RenderResourceContext &context);
    void queue_changed_targets();
    void load(RenderResourceContext &context);
    // After the context of update has executed: staging of finished loads goes back, priorities restart.
    void release_staging();

    // --- Renderer thread: slots, for the streaming manager and reports ---
    // Everything a visibility report reads and writes of a slot, in one aligned 32 bytes: a report costs one cache
    // line per texture, whatever the slot count. The load order sorts by timer and priority.
    struct alignas(32) SlotView {
        u32 width; // of mip 0
        u32 height;
        u32 total; // N
        u32 base;  // b
        u32 target;
        u32 state; // ListState, NONE outside every list
        f32 timer;
        f32 priority;
    };
    // The accessors below read and write the same record; it moves when a slot is added.
    SlotView &view(u32 slot) { return m_slots[slot]; }
    u32 slot_count() const { return m_in_use.size(); }
    bool in_use(u32 slot) const { return m_in_use[slot] != 0; }
    u32 state(u32 slot) const { return m_slots[slot].state; }
    u32 total(u32 slot) const { return m_slots[slot].total; }
    u32 base(u32 slot) const { return m_slots[slot].base; }
    u32 streamable(u32 slot) const { return m_streamable[slot]; }
    u32 target(u32 slot) const { return m_slots[slot].target; }
    u32 current(u32 slot) const { return m_current[slot]; }
    u32 full_width(u32 slot) const { return m_slots[slot].width; }
    u32 full_height(u32 slot) const { return m_slots[slot].height; }
    f32 &priority(u32 slot) { return m_slots[slot].priority; }
    f32 &seen_timer(u32 slot) { return m_slots[slot].timer; }
    u64 resource_name(u32 slot) const { return m_records[slot].resource_name; }
    void set_target(u32 slot, u32 level) { m_slots[slot].target = level; }
    // Streamed bytes at level (0 at the base), and the bytes of the base mips.
    u64 streamed_memory(u32 slot, u32 level) const
    {
        const u32 n = m_slots[slot].total, b = m_slots[slot].base;
        if (level <= b || level > n)
            return 0;
        return texture_mip_span(m_mip_tables[slot].mips, n - level, m_streamable[slot]);
    }
    u64 base_memory(u32 slot) const;
    // The slot leaves its list and joins another (staging and open streams it held are given back).
    void move_to(u32 slot, ListState state);
    // The slot of a texture by the 24-bit index of its render handle; NONE when it has none.
    u32 slot_of_texture_index(u32 index) const
    {
        return index < m_slot_by_index.size() ? m_slot_by_index[index] : NONE;
    }
    u32 list_count(ListState state) const { return m_lists[state].live; }
    // Slots queued, opening, reading or ready.
    u32 pending_count() const;
    // Sum over reading slots of the bytes they read.
    u64 reading_bytes() const;
    // Rises with every move of a slot between lists and every piece copied from a stream: how immediate streaming
    // tells a load that is moving (an open or a read on the file queue) from one that is stuck.
    u64 progress() const { return m_progress; }
    u64 staging_size() const { return m_staging.size(); }
    // Free staging ranges {first block, end block}, in list order.
    u32 free_range_count() const { return m_staging.free_range_count(); }
    void free_range(u32 i, u32 &first, u32 &end) const
    {
        first = m_staging.free_range(i).first;
        end = m_staging.free_range(i).end;
    }
    Allocator &allocator() { return m_heap; }

    // --- Renderer thread: what the commands do once they arrive ---
    void add_now(u64 resource_name, const TextureStreamingHeader &header, u32 handle,
                 const TextureDescriptionCore &core, u32 category);
    void remove_now(u32 handle);
    void flush_now();
    void request_highest_now();
    void set_requested_now(u64 resource_name, i32 level);

private:
    struct HeaderWords {
        u32 handle;
        TextureDescriptionCore core;
    };
    struct StreamedTexture {
        HeaderWords full;
        HeaderWords current;
        u32 category;
        u64 resource_name;
        AsyncFile *open;
        StreamReader *reader;
        u8 *staging;
        u64 bytes_read;
        u64 bytes_to_read;
        StreamingStaging::Range range; // first == NONE: none held
        u8 warned;           // a failed or clamped load was reported for this texture
        u8 fill_outstanding; // a fill was started and no byte has come since
    };
    struct MipTable {
        TextureMipRange mips[TEXTURE_STREAMING_MAX_MIPS];
    };
    struct SlotList {
        explicit SlotList(Allocator &allocator) : items(allocator), free_positions(allocator) {}
        Array<u32> items; // slot index, or NONE at a removed entry
        Array<u32> free_positions;
        u32 live = 0;
    };

    bool post(void (*function)(void *), const void *data, u32 size);
    u32 take_slot();
    void reset_record(StreamedTexture &record);
    void join_list(u32 slot, ListState state);
    void leave_list(u32 slot);
    // Out of its list, keeping what its load holds.
    void unlink(u32 slot);
    // Gives back what an interrupted load holds: the open, the reader and the staging range.
    void drop_load_resources(u32 slot);
    // A load that cannot finish: resources back, the slot resident at its current level, target 0.
    void drop_request(u32 slot, const char *reason);
    void warn_once(u32 slot, const char *message);
    // The first step of a load: staging and an open for a rise, ready for a fall. False: it stays queued.
    bool start_load(u32 slot);
    void poll_open(u32 slot);
    void poll_read(u32 slot);
    void finish_load(u32 slot, RenderResourceContext &context);

    HeapAllocator m_heap;
    RenderInterface *m_render_interface;
    OpenStreamRange m_open;
    void *m_open_user;

    Array<u8> m_in_use;
    Array<SlotView> m_slots;
    Array<u32> m_streamable;
    Array<u32> m_current;
    Array<u32> m_list_position;
    Array<MipTable> m_mip_tables;
    Array<StreamedTexture> m_records;
    Array<u32> m_free_slots;
    Array<u32> m_slot_by_index;
    SlotList m_lists[LIST_COUNT];
    Array<u32> m_order; // scratch of load: the queued slots sorted
    u64 m_progress = 0;

    StreamingStaging m_staging;
};

} // namespace ironfern
