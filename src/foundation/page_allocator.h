// The engine's source of whole pages: blocks in multiples of the page unit (64 KiB), starting on a unit boundary, for
// the slot, heap, static and generic allocators and the temporary-memory pools. Blocks up to 16 MiB are spans of 64 MiB
// chunks: a released span joins its free neighbours and is handed out again without a system call. Its memory is kept
// up to a cap: the larger of cache_limit and 3/4 of the bytes in use, or, when more, what keeps the bytes in use and
// held within a recent peak of bytes in use plus cache_limit (so a world that frees what it will soon build again
// keeps it); the peak follows the most in use over the current interval and the two before, and falls by half its
// excess over that once per interval, so memory no longer used goes back in steps. Held memory past the cap goes back the
// excess at a time, at most once per interval while within three times the bytes in use (a churn's working room),
// at once past it, and all of it on trim(). The cap is judged on figures that may lag the exact ones by a few MiB per
// chunk. A request takes held memory from any chunk before memory that reads as zeros, looking in its thread's home
// chunk first (threads take turns over 16 home slots, each with a chunk of its own, so that a thread's frees rarely
// meet another's lock). The segment a heap gave back last is kept in its chunk for that heap's next segment (see
// deallocate_segment). A reused block is not zero-filled (the callers lay out what they read). Any thread may call
// it: a call takes only its chunk's lock. Failure is silent ({nullptr, 0}). Destroying it gives back the chunks that
// hold no block and leaves blocks still handed out mapped.
#pragma once

#include "foundation/allocator.h"
#include "os/critical_section.h"

#include <atomic>

namespace ironfern {

class PageAllocator : public Allocator {
public:
    // Units per chunk; the first holds the chunk's own records, so a span has at most CHUNK_UNITS - 1 units.
    static constexpr u32 CHUNK_UNITS = 1024;
    // Larger blocks are mapped on their own.
    static constexpr u32 MAX_SPAN_UNITS = 256;
    static constexpr u32 MAX_CHUNKS = 512;
    // Threads take turns over this many home slots; each slot in use has a chunk of its own.
    static constexpr u32 HOME_SLOTS = 16;
    // Bytes of released spans kept resident for reuse before they go back to the system.
    static constexpr u64 DEFAULT_CACHE_LIMIT = u64(64) << 20;
    // Held memory past the cap but within this many times the bytes in use is a churn's working room: its excess goes
    // back at most once per interval, rather than on every release.
    static constexpr u64 STEADY_HELD_FACTOR = 3;
    // The interval of those purges and of the recent peak's fall.
    static constexpr u32 STEADY_PURGE_INTERVAL_MS = 1000;

    PageAllocator(const char *name, i32 locked);
    ~PageAllocator() override;

    // The size is rounded up to a multiple of the page unit. Alignments up to the page unit are met by every
    // block; a larger power-of-two alignment is honoured too.
    MemoryBlock allocate(u64 size, u32 alignment) override;
    // allocate for a heap's segment (alignment 4): the memory of a segment a heap gave back comes first.
    MemoryBlock allocate_segment(u64 size);
    // Returns the whole block; 0 for nullptr and for an address that is not the start of one of the blocks.
    u64 deallocate(void *pointer) override;
    // deallocate for a heap's wholly free segment: its memory is held apart (the last one a chunk got) for the next
    // allocate_segment (a heap taking a segment again gets written memory back, not fresh pages), and other requests
    // take it only when no other memory serves them. Counted, capped and trimmed like any released span.
    u64 deallocate_segment(void *pointer);
    u64 allocated_size(void *pointer) override;
    // Bytes in use: the sum of the sizes of the blocks handed out and not returned.
    u64 total_allocated() override;

    // The larger of the system page size and the 64 KiB placement granularity; sizes are multiples of it.
    u32 page_unit() const { return m_page_unit; }

    // Gives the memory of every released span back to the system (the address space stays for reuse).
    void trim();
    // The least byte cap on released memory kept for reuse (see the top of this file); lowering it takes effect at
    // the next release.
    void set_cache_limit(u64 bytes);
    // Bytes of released spans whose memory is still held.
    u64 cached_bytes() const;
    // Calls into the system this allocator has made (maps, unmaps, memory given back).
    u64 system_calls() const { return m_system_calls.load(std::memory_order_relaxed); }

private:
    struct Chunk;

    Chunk *chunk_of(const void *pointer) const;
    Chunk *add_chunk();
    u32 home_chunk();
    // Under the chunk's lock: a span of units, its first unit's index (0: none fits).
    u32 take(Chunk &chunk, u32 units, bool segment);
    // The same from one list only (Chunk::DIRTY_LIST, CLEAN_LIST or KEPT_LIST).
    u32 take_from(Chunk &chunk, u32 units, u32 list, bool segment);
    // The lists a request searches, in order.
    static const u32 *list_order(bool segment);
    MemoryBlock allocate_in(u64 size, u32 alignment, bool segment);
    // Under the chunk's lock: a used span becomes free, of the given kind (dirty, or kept dirty); answers where the
    // free span it joined starts.
    u32 release(Chunk &chunk, u32 index, u8 kind);
    // Under the chunk's lock: a free span of units, off the lists, joins its neighbours of the same kind and is listed;
    // answers where the joined span starts.
    u32 file_free(Chunk &chunk, u32 index, u32 units, u8 kind);
    void keep_only(Chunk &chunk, u32 kept);
    u64 free_block(void *pointer, u8 kind);
    // Under the chunk's lock: its figures move by the deltas (bytes handed out, bytes of held free spans).
    void note_bytes(Chunk &chunk, i64 used, i64 held);
    // The estimates the cap is judged on (see m_used_estimate).
    u64 used_estimate() const;
    u64 held_estimate() const;
    // Gives back the memory of the chunk's dirty free spans, about budget bytes of it (the tail of the last span taken
    // goes back, its head stays held).
    void purge(Chunk &chunk, u64 budget);
    bool purge_due();
    // The peak of bytes in use: raised by a report of more in use; turned once per interval by the thread that claims
    // the interval's purge.
    void raise_peak(i64 in_use);
    void turn_interval(u64 in_use);
    u64 recent_peak() const;
    void trim_to(u64 target, bool wait);
    MemoryBlock allocate_direct(u64 rounded, u64 placement);
    MemoryBlock hand_out(Chunk &chunk, u32 index, u32 units);

    // Read by every call: kept off the lines that the calls write.
    u32 m_page_unit;
    u32 m_unit_shift = 0;
    u64 m_chunk_bytes;
    std::atomic<u64> m_cache_limit{DEFAULT_CACHE_LIMIT};
    // How far a chunk's figures may drift from what the estimates below hold of them.
    std::atomic<u64> m_report_step{0};
    // The bytes in use and held over all chunks, as each chunk last reported them (within m_report_step of its
    // exact figures), plus the exact bytes of the blocks mapped on their own: judging the cap on these, a call
    // writes a line shared by every thread only once its chunk has drifted that far. The exact figures are the
    // chunks' own, summed when read.
    alignas(64) std::atomic<u64> m_used_estimate{0};
    std::atomic<u64> m_held_estimate{0};
    std::atomic<u64> m_direct_bytes{0};
    // The most bytes in use (as estimated) since the interval turned last.
    std::atomic<u64> m_window_peak{0};
    // Written by system calls and purges only.
    alignas(64) std::atomic<u64> m_system_calls{0};
    std::atomic<bool> m_purging{false};
    // The performance counter when the interval turned last (see free_block).
    std::atomic<u64> m_last_purge{0};
    // The most in use in the last interval, and the peak of those before it: the most in use in the one before the
    // last, or more while an older peak falls by half its excess over that per interval.
    std::atomic<u64> m_last_window_peak{0};
    std::atomic<u64> m_past_peak{0};
    u32 m_purge_cursor = 0; // under m_purging
    // Chunks are appended under the growth lock and stay until destruction, so they are read without it.
    CriticalSection m_grow_lock;
    alignas(64) std::atomic<u32> m_chunk_count{0};
    std::atomic<Chunk *> m_chunks[MAX_CHUNKS] = {};
    // Per home slot, its chunk's index + 1 (0: none yet); set once under the growth lock.
    std::atomic<u32> m_home_chunks[HOME_SLOTS] = {};
};

} // namespace ironfern
