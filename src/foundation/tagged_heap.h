// Large blocks that carry a tag, freed all at once by tag: per-frame data that many threads produce together. Take a
// tag, get a TaggedHeapAllocator for it, allocate from any thread without a lock (each thread bumps through a block
// of its own), and end the tag with free_tag, release_tag, release_allocator, in that order, once no thread still
// allocates under it. Blocks are the unit x 2^order, carved from chunks of the heap's locked "tagged_heap" proxy;
// chunks are kept until the heap is destroyed, and blocks once split stay split.
// The heap's own calls take its lock and may come from any thread, but for the common block fetch: a thread that
// needs a new unit block through an allocator takes one of its own freed blocks from a store of its own, without the
// heap's lock (the block's tag is written under the lock later). A thread uses its thread index (taken on first use
// when it has none); a thread whose index is not below the thread capacity, or a chunk the proxy refuses, makes
// allocate answer {nullptr, 0}.
#pragma once

#include "foundation/array.h"
#include "foundation/asan_poison.h"
#include "foundation/proxy_allocator.h"
#include "foundation/spin_flag.h"
#include "foundation/thread_context.h"

#include <atomic>

namespace ironfern {

class TaggedHeap;

class TaggedHeapAllocator : public Allocator {
public:
    // Bump allocation in the calling thread's block; a request that does not fit takes a new block of the tag (the
    // old block's tail is abandoned). The address honours any power-of-two alignment.
    MemoryBlock allocate(u64 size, u32 alignment) override;
    // Frees nothing: memory comes back only through TaggedHeap::free_tag.
    u64 deallocate(void *) override { return 0; }
    u64 allocated_size(void *) override { return 0; }
    // Bytes of the blocks taken under the tag.
    u64 total_allocated() override;
    void collect_backing(Array<Allocator *> &out_backing) override;

    // The calling thread's bump for a request its block holds (alignment_mask: a power-of-two alignment - 1): what
    // allocate would answer, inline for recorders that take many small pieces. Null when allocate must decide (no
    // block, a full block, a thread without an index, a released allocator).
    [[gnu::always_inline]] char *try_allocate_in_block(u64 size, u64 alignment_mask)
    {
        // A thread without an index (-1) reads as past the cursors; a released allocator has tag TaggedHeap::FREE.
        u32 t = u32(thread_index());
        if (t >= m_cursors.size() || m_tag == ~u64(0))
            return nullptr;
        Cursor &r = m_cursors.data()[t];
        u64 at = (reinterpret_cast<u64>(r.next) + alignment_mask) & ~alignment_mask;
        u64 end = reinterpret_cast<u64>(r.end);
        if (at > end || size > end - at || !r.next)
            return nullptr;
        r.next = reinterpret_cast<char *>(at + size);
        asan::unpoison(reinterpret_cast<char *>(at), size);
        return reinterpret_cast<char *>(at);
    }

    u64 tag() const { return m_tag; }
    TaggedHeap &owner() const { return *m_owner; }

private:
    friend class TaggedHeap;
    struct alignas(64) Cursor { // one cache line per thread: threads bump their own cursors side by side
        char *next;             // null: the thread has no block
        char *end;
        u64 total; // bytes of the blocks the thread took: no line that every thread adds to
    };

    explicit TaggedHeapAllocator(Allocator &backing);
    ~TaggedHeapAllocator() override = default;
    // The thread has no block or its block cannot hold the request: a new block (t: the thread's index, -1 when it
    // has not been checked yet).
    MemoryBlock allocate_in_new_block(i32 t, u64 size, u32 alignment);

    Array<Cursor> m_cursors; // entry t belongs to the thread with index t
    // The next acquire clears the few cursors in use, not a line per thread of the capacity: those lines were last
    // written on other cores and would each have to be fetched. They are the cursors of the threads with a store of
    // blocks in the heap (every thread that fetched through an allocator has one), and those whose bit t of the
    // in-use words was set when cursor t got a block while the thread had no store: one line all the threads would
    // write at every frame's start otherwise. A word has its line to itself, apart from other allocators' words.
    struct alignas(64) InUseWord {
        u64 bits;
    };
    Array<InUseWord> m_cursors_in_use;
    u64 m_tag = ~u64(0);
    TaggedHeap *m_owner = nullptr;
};

// A block handed to a thread: chunk + offset, block_size bytes. chunk null: none could be had.
struct TaggedHeapBlock {
    char *chunk;
    u64 offset;
    u64 block_size;
};

class TaggedHeap {
public:
    static constexpr u64 FREE = ~u64(0);

    // thread_capacity: thread indices below it may allocate (the render interface passes 128); unit: the size of
    // an order-0 block (0x20000).
    TaggedHeap(Allocator &backing, u32 thread_capacity, u32 unit);
    // Returns every chunk and destroys every allocator object, bound or spare.
    ~TaggedHeap();
    TaggedHeap(const TaggedHeap &) = delete;
    TaggedHeap &operator=(const TaggedHeap &) = delete;

    // 0, 1, 2, ...; a released id is handed out again first (the last released first).
    u64 new_tag();
    // A spare allocator object or a new one, bound to tag, with no blocks for any thread.
    TaggedHeapAllocator *acquire_allocator(u64 tag);
    // Every block of tag becomes free for any tag; blocks of equal order are reused, never merged.
    void free_tag(u64 tag);
    void release_tag(u64 tag);
    // The object becomes a spare (tag FREE, total 0); its blocks stay with the tag until free_tag.
    void release_allocator(TaggedHeapAllocator *allocator);

    // A block of at least size bytes for tag: the smallest order that holds it, from a free block of that order,
    // split from a larger free block, or from a new chunk. {nullptr, 0, 0} when the proxy refuses a chunk. For a
    // thread index (not -1), a free block that thread had last is preferred: its lines are still in that core's cache,
    // where another core would have to fetch them from it.
    TaggedHeapBlock allocate_block(u64 tag, u64 size, i32 thread = -1);

    u32 thread_capacity() const { return m_thread_capacity; }
    u32 unit() const { return m_unit; }
    ProxyAllocator &proxy() { return *m_proxy; }
    // Sizes of the blocks that carry a tag.
    u64 bytes_in_use();
    u32 block_count();
    u32 chunk_count();
    // Free blocks of an order (those kept for the thread that had them included).
    u32 free_block_count(u32 order);

private:
    friend class TaggedHeapAllocator;
    // A block's tag lives apart from its record (same index, in m_block_tags): free_tag's pass over every block
    // then reads a few dense lines instead of one record line per block, lines other threads' block fetches wrote.
    struct BlockRecord {
        u64 offset;
        char *chunk;
        i32 order;
        i32 thread = -1; // the thread index that took it last (-1: none)
    };
    // A free-list entry carries the block's last thread, so the search for a thread's own block reads only the list.
    struct FreeBlock {
        u32 block;
        i32 thread;
    };

    // A thread's freed unit blocks, and those it took from them without the heap's lock, with their tags, which are
    // written to the block table under the lock later: by free_tag of the tag, or by the thread's next fetch under
    // the lock. So a thread's steady fetch touches only its own lines; the frame's end (free_tag on another thread)
    // writes them once per frame. The heap's lock is taken before a store's flag, never the other way round.
    struct alignas(64) ThreadBlocks {
        static constexpr u32 CAPACITY = 64; // a few frames' blocks of a thread at the largest frames recorded
        struct Free {
            char *address;
            u32 block;
        };
        struct Taken {
            u64 tag;
            u32 block;
        };
        // Held for a few stores only, and by the owner nearly always.
        SpinFlag flag;
        u32 thread; // whose store it is
        u32 free_count = 0;
        u32 taken_count = 0;
        Free free[CAPACITY]; // used as a stack
        Taken taken[CAPACITY];

        void lock() { flag.enter(); }
        void unlock() { flag.leave(); }
    };

    Array<FreeBlock> &free_list(u32 order) { return order == 0 ? m_free_units : m_free_lists[order]; }
    // The calling thread's index when it may allocate; -1 (reported once) when it may not.
    i32 allocating_thread_index();
    // An allocator's fetch of a unit block for tag from thread's own freed blocks, without the heap's lock.
    // {nullptr, 0, 0} when it has none at hand (the caller then takes allocate_block's path).
    TaggedHeapBlock take_own_block(u64 tag, u32 thread);
    // An allocator's fetch under the lock: as allocate_block, and the thread gets a store of its own.
    TaggedHeapBlock allocate_block_for_allocator(u64 tag, u64 size, u32 thread);
    // The block fetch proper; the lock is held.
    TaggedHeapBlock allocate_block_locked(u64 tag, u64 size, i32 thread);
    // The lock is held: the block goes to tag and the caller.
    TaggedHeapBlock hand_out(u32 block, u64 tag, i32 thread);
    // The lock is held: writes the tags of the blocks the thread took without it.
    void settle_taken(ThreadBlocks &own);
    // The lock is held: visit(t) once for each thread t whose cursor in allocator may hold a block.
    template <class Visit> void for_each_cursor_in_use(TaggedHeapAllocator &allocator, Visit visit);

    // Read without the lock (set at construction, or written once): kept off the lines the lock's holders write.
    Allocator *m_backing;
    ProxyAllocator *m_proxy;
    u32 m_thread_capacity;
    u32 m_unit;
    std::atomic<bool> m_reported_thread_limit{false};
    // By thread index, null until the thread's first block fetch through an allocator; entry t is written under the
    // lock and read without it only by thread t.
    Array<ThreadBlocks *> m_thread_blocks;
    // Waiters poll the lock's line; the tables it guards start on the next line, so the holder's writes to them do
    // not take the line from the waiters and back on every store. The tables are grouped by the calls that write
    // them, so that a call under the lock fetches as few lines from the last holder's core as it can.
    alignas(64) CriticalSection m_lock;
    // Block fetches and free_tag. The order-0 list's header shares this line with the byte count, so a fetch of one
    // unit (the common case) writes one header line, not a second in the lists' array: one line fewer to take from
    // the last holder's core per fetch, on a lock 8 threads queue on.
    alignas(64) u64 m_bytes_in_use = 0;
    Array<FreeBlock> m_free_units;        // order 0, used as a stack
    Array<Array<FreeBlock>> m_free_lists; // orders 1 and up, each used as a stack (entry 0 stays empty); its size
                                          // is one past the largest order seen
    // Tags and allocator objects.
    alignas(64) Array<u64> m_free_tags;
    u64 m_next_tag = 0;
    Array<TaggedHeapAllocator *> m_spare_allocators;
    // Grown only when a chunk is taken or a block split, read by the calls above (the tags' values are written by
    // block fetches and free_tag; their header, here, only on growth).
    alignas(64) Array<BlockRecord> m_blocks;
    Array<u64> m_block_tags; // FREE when free
    Array<char *> m_chunks;
    Array<TaggedHeapAllocator *> m_allocators;
    Array<ThreadBlocks *> m_stores; // the stores made, in the order made
};

} // namespace ironfern
