// A general-purpose malloc space laid over memory it is handed: a boundary-tag heap with two-level segregated free
// lists (TLSF). It starts over one region it does not own and obtains every further block through a get hook and gives
// it back through a release hook, never from the system. Blocks it gets are either segments (2 MiB steps unless set)
// that small requests are carved from, or blocks of their own for requests of 256 KiB and more that no free chunk fits.
// A block of its own goes back as soon as it is freed; a segment as soon as it is wholly free, except that one such
// segment is kept as a spare while any block is live (so a heap working at a segment boundary does not get and release
// a segment on every call); when the last block is freed, the spare goes back too. With a retire hook there is no
// spare: the backing keeps the segment's memory for the next get, and a spare beside it would only sit resident. Not thread-safe: its owner
// (HeapAllocator) serialises every call. Failure is a null pointer; nothing is logged. Freeing a pointer that is not a
// live block of this space is a programmer error; a second free of the same block is ignored.
#pragma once

#include "foundation/allocator.h"

namespace ironfern {

// The space's only way to memory. get answers a block of at least size bytes (all of which the space may use) or
// {nullptr, 0}; release gives back exactly a block that get supplied and answers 0 on success. A segment that went
// wholly free goes back through retire instead, when there is one, at once (the space will likely ask for another
// soon, and retire keeps it for that; release serves when retire is null).
struct MallocSpaceHooks {
    MemoryBlock (*get)(void *user, u64 size) = nullptr;
    i32 (*release)(void *user, void *pointer, u64 size) = nullptr;
    void *user = nullptr;
    i32 (*retire)(void *user, void *pointer, u64 size) = nullptr;
};

class MallocSpace {
public:
    // Memory is asked from get in multiples of this.
    static constexpr u64 GRANULARITY = 0x200000;
    // A request of this many bytes or more that no free chunk fits gets a hook block of its own, which goes back
    // through release as soon as it is freed.
    static constexpr u64 DIRECT_THRESHOLD = 0x40000;
    // Every block is at least this large and 16-byte aligned; allocate(0) gives one.
    static constexpr u64 MIN_USABLE = 24;

    MallocSpace() = default;
    // Releases every block still held from get (the first region is not the space's to give back).
    ~MallocSpace() { destroy(); }
    MallocSpace(const MallocSpace &) = delete;
    MallocSpace &operator=(const MallocSpace &) = delete;

    // Lays the space over first_region (which may be empty) and keeps the hooks. Call once, before anything else.
    void init(MemoryBlock first_region, const MallocSpaceHooks &hooks);
    // Gives back every block held from get; the space is empty afterwards (its first region is forgotten too).
    void destroy();
    // Segments are asked from get in multiples of step (a multiple of GRANULARITY; GRANULARITY until set). A space
    // that many blocks pass through wastes less at its segments' ends with larger steps, and the part of a segment
    // it never touches costs no memory.
    void set_segment_step(u64 step)
    {
        m_segment_step = step < GRANULARITY ? GRANULARITY : step / GRANULARITY * GRANULARITY;
    }

    // alignment: a power of two (others are rounded up to one); up to 16 costs nothing extra.
    void *allocate(u64 size, u64 alignment);
    void free(void *pointer);
    // The usable size of a live block; 0 for a block that is not in use.
    static u64 usable_size(const void *pointer);

    // Walks every segment and free list and answers whether all invariants hold (used by tests).
    bool check() const;
    // Hook blocks currently held (segments and blocks of their own).
    u32 held_blocks() const { return m_held_count; }
    // Blocks handed out and not yet freed.
    u64 live_blocks() const { return m_live_blocks; }

private:
    struct Chunk;
    struct SegmentRecord;

    static constexpr u32 SL_LOG = 4;
    static constexpr u32 SL_COUNT = 1u << SL_LOG;
    static constexpr u32 FL_SHIFT = SL_LOG + 4;
    static constexpr u32 FL_MAX_LOG = 40;
    static constexpr u32 FL_COUNT = FL_MAX_LOG - FL_SHIFT + 1;

    void *allocate_aligned(u64 size, u64 alignment);
    void *allocate_plain(u64 chunk_size);
    void *allocate_direct(u64 chunk_size);
    bool add_segment(u64 chunk_size);
    SegmentRecord *lay_out_segment(MemoryBlock block);
    Chunk *find_free(u64 chunk_size);
    void insert_free(Chunk *chunk, u64 size);
    void remove_free(Chunk *chunk);
    void free_chunk(Chunk *chunk, u64 size);
    void take_from(Chunk *chunk, u64 chunk_size);
    void link_held(SegmentRecord *record);
    void unlink_held(SegmentRecord *record);
    bool check_segment(const SegmentRecord *record, u64 &out_free_chunks) const;
    void release_segment(SegmentRecord *record);
    // A wholly free segment goes back through retire (or release).
    void retire_segment(SegmentRecord *record);

    MallocSpaceHooks m_hooks;
    u64 m_segment_step = GRANULARITY;
    SegmentRecord *m_first = nullptr;
    SegmentRecord *m_held = nullptr;
    u32 m_held_count = 0;
    // A wholly free segment kept for the next growth, still filed in the free lists; null when there is none.
    SegmentRecord *m_spare = nullptr;
    u64 m_live_blocks = 0;
    u64 m_fl_bitmap = 0;
    u32 m_sl_bitmap[FL_COUNT] = {};
    Chunk *m_free[FL_COUNT][SL_COUNT] = {};
};

} // namespace ironfern
