#include "foundation/page_allocator.h"

#include "os/clock.h"
#include "os/thread.h"
#include "os/virtual_memory.h"

#include <cstring>
#include <new>

namespace ironfern {

// A chunk is CHUNK_UNITS page units of address space aligned to its own size; its records live in its first unit,
// which is never handed out. Every other unit belongs to exactly one span, used or free. A span's first and last
// units carry its length and flags (one unit carries both); interior units carry none, so only a span's first unit
// can pass for a block start. Free spans are listed by length, with a bit per length for a best-fit search. A free
// span is "dirty" when its memory was written since it came from the system; spans are only joined when both are
// dirty or both are clean, so that giving back a dirty span never touches untouched memory. A dirty span that a heap
// gave back as a whole segment is "kept" for the heap's next segment and listed apart: it joins kept neighbours only.
struct PageAllocator::Chunk {
    static constexpr u8 START = 1;
    static constexpr u8 END = 2;
    static constexpr u8 USED = 4;
    static constexpr u8 DIRTY = 8;
    // A free span whose memory is being given back: off the lists, like a used one, but no block.
    static constexpr u8 RETURNING = 16;
    static constexpr u8 KEPT = 32;
    // The flags that tell the kinds of free span apart (clean, dirty, kept).
    static constexpr u8 KIND = DIRTY | KEPT;
    // Lists by kind.
    static constexpr u32 DIRTY_LIST = 0;
    static constexpr u32 CLEAN_LIST = 1;
    static constexpr u32 KEPT_LIST = 2;
    static constexpr u32 LISTS = 3;

    CriticalSection lock;
    char *base = nullptr;
    // Some home slot's chunk (under the allocator's growth lock).
    bool homed = false;
    u32 free_units = 0;
    // Bytes of the blocks handed out and of the free spans whose memory is held: written under the lock, read
    // without it when summed.
    std::atomic<u64> used_bytes{0};
    std::atomic<u64> held_bytes{0};
    // What the allocator's estimates lack of the two (under the lock).
    i64 unreported_used = 0;
    i64 unreported_held = 0;
    // Free units whose memory is held (dirty, kept ones included), the kept ones among them, and free units that
    // read as zeros (clean): written under the lock, read without it to pass over chunks that cannot serve a request
    // from one kind.
    std::atomic<u32> free_dirty_units{0};
    std::atomic<u32> free_kept_units{0};
    std::atomic<u32> free_clean_units{0};
    // Per list (DIRTY_LIST, CLEAN_LIST, KEPT_LIST): reusing memory already written keeps a program's footprint small.
    u64 bins[LISTS][CHUNK_UNITS / 64] = {};
    u16 heads[LISTS][CHUNK_UNITS] = {};
    u16 next[CHUNK_UNITS] = {};
    u16 prev[CHUNK_UNITS] = {};
    u16 length[CHUNK_UNITS] = {};
    u8 flags[CHUNK_UNITS] = {};

    static u32 list_of(u8 state) { return (state & KEPT) ? KEPT_LIST : (state & DIRTY) ? DIRTY_LIST : CLEAN_LIST; }
    // Under the lock: n free units of a kind come (+n) or go (-n).
    void count_free(u8 kind, i32 n)
    {
        std::atomic<u32> &units = (kind & DIRTY) ? free_dirty_units : free_clean_units;
        units.store(units.load(std::memory_order_relaxed) + u32(n), std::memory_order_relaxed);
        if (kind & KEPT)
            free_kept_units.store(free_kept_units.load(std::memory_order_relaxed) + u32(n), std::memory_order_relaxed);
    }
    // Free units that a request may take from a list, read without the lock: a hint that passes over chunks (a figure
    // read while another thread moves units between kinds may be off; the search under the lock decides).
    u32 listed_units(u32 list) const
    {
        if (list == CLEAN_LIST)
            return free_clean_units.load(std::memory_order_relaxed);
        const u32 kept = free_kept_units.load(std::memory_order_relaxed);
        return list == KEPT_LIST ? kept : free_dirty_units.load(std::memory_order_relaxed) - kept;
    }
    // A span is listed by its length and by the flags of its first unit, which must not change while it is listed.
    void list_insert(u32 i, u32 n)
    {
        u32 l = list_of(flags[i]);
        next[i] = heads[l][n];
        prev[i] = 0;
        if (heads[l][n])
            prev[heads[l][n]] = u16(i);
        heads[l][n] = u16(i);
        bins[l][n / 64] |= u64(1) << (n % 64);
    }
    void list_remove(u32 i, u32 n)
    {
        u32 l = list_of(flags[i]);
        if (prev[i])
            next[prev[i]] = next[i];
        else
            heads[l][n] = next[i];
        if (next[i])
            prev[next[i]] = prev[i];
        if (!heads[l][n])
            bins[l][n / 64] &= ~(u64(1) << (n % 64));
    }
    void mark(u32 i, u32 n, u8 state)
    {
        length[i] = u16(n);
        length[i + n - 1] = u16(n);
        if (n == 1) {
            flags[i] = START | END | state;
        } else {
            flags[i] = START | state;
            flags[i + n - 1] = END | state;
        }
    }
    void unmark(u32 i, u32 n)
    {
        flags[i] = 0;
        flags[i + n - 1] = 0;
    }
    // The first span of the smallest length of at least n in list l, 0 when none.
    u32 best_fit(u32 l, u32 n) const
    {
        for (u32 w = n / 64; w < CHUNK_UNITS / 64; ++w) {
            u64 bits = bins[l][w];
            if (w == n / 64)
                bits &= ~u64(0) << (n % 64);
            if (bits)
                return heads[l][w * 64 + u32(__builtin_ctzll(bits))];
        }
        return 0;
    }
    bool free_span_at(u32 i) const { return i < CHUNK_UNITS && (flags[i] & (START | USED)) == START; }
};

namespace page_allocator_detail {
// Chunks added while every existing one was busy, so that threads allocating at once each get one of their own.
constexpr u32 SPREAD_CHUNKS = PageAllocator::HOME_SLOTS;
constexpr u32 NO_HOME_SLOT = ~0u;
// This thread's home slot, the same in every allocator: threads take slots in turn as they first ask for pages.
constinit thread_local u32 t_home_slot = NO_HOME_SLOT;
constinit std::atomic<u32> g_next_home_slot{0};
// The most a chunk's figures drift from the estimates before it reports: a few blocks' churn in a chunk writes no
// line that other threads read.
constexpr u64 MAX_REPORT_STEP = u64(4) << 20;
} // namespace page_allocator_detail

PageAllocator::PageAllocator(const char *name, i32) : Allocator(name)
{
    static_assert(sizeof(Chunk) <= VIRTUAL_MEMORY_GRANULARITY, "a chunk's records fit its first unit");
    u32 page = system_page_size();
    m_page_unit = page > VIRTUAL_MEMORY_GRANULARITY ? page : VIRTUAL_MEMORY_GRANULARITY;
    while ((u64(1) << m_unit_shift) < m_page_unit)
        ++m_unit_shift;
    m_chunk_bytes = u64(CHUNK_UNITS) << m_unit_shift;
    set_cache_limit(DEFAULT_CACHE_LIMIT);
    m_last_purge.store(performance_counter(), std::memory_order_relaxed);
}

void PageAllocator::set_cache_limit(u64 bytes)
{
    // A small cap is judged on exact figures; a large one on figures a few MiB behind per chunk.
    u64 step = bytes / 16;
    m_report_step.store(step < page_allocator_detail::MAX_REPORT_STEP ? step : page_allocator_detail::MAX_REPORT_STEP, std::memory_order_relaxed);
    m_cache_limit.store(bytes, std::memory_order_relaxed);
}

u64 PageAllocator::total_allocated()
{
    u64 bytes = m_direct_bytes.load(std::memory_order_relaxed);
    u32 count = m_chunk_count.load(std::memory_order_acquire);
    for (u32 c = 0; c < count; ++c)
        bytes += m_chunks[c].load(std::memory_order_relaxed)->used_bytes.load(std::memory_order_relaxed);
    return bytes;
}

u64 PageAllocator::cached_bytes() const
{
    u64 bytes = 0;
    u32 count = m_chunk_count.load(std::memory_order_acquire);
    for (u32 c = 0; c < count; ++c)
        bytes += m_chunks[c].load(std::memory_order_relaxed)->held_bytes.load(std::memory_order_relaxed);
    return bytes;
}

u64 PageAllocator::used_estimate() const
{
    const i64 bytes = i64(m_used_estimate.load(std::memory_order_relaxed));
    return bytes < 0 ? 0 : u64(bytes);
}

u64 PageAllocator::held_estimate() const
{
    const i64 bytes = i64(m_held_estimate.load(std::memory_order_relaxed));
    return bytes < 0 ? 0 : u64(bytes);
}

void PageAllocator::note_bytes(Chunk &chunk, i64 used, i64 held)
{
    chunk.used_bytes.store(chunk.used_bytes.load(std::memory_order_relaxed) + u64(used), std::memory_order_relaxed);
    chunk.held_bytes.store(chunk.held_bytes.load(std::memory_order_relaxed) + u64(held), std::memory_order_relaxed);
    chunk.unreported_used += used;
    chunk.unreported_held += held;
    const i64 step = i64(m_report_step.load(std::memory_order_relaxed));
    if (chunk.unreported_used > step || chunk.unreported_used < -step) {
        const i64 delta = chunk.unreported_used;
        const i64 estimate = i64(m_used_estimate.fetch_add(u64(delta), std::memory_order_relaxed)) + delta;
        chunk.unreported_used = 0;
        if (delta > 0)
            raise_peak(estimate);
    }
    if (chunk.unreported_held > step || chunk.unreported_held < -step) {
        m_held_estimate.fetch_add(u64(chunk.unreported_held), std::memory_order_relaxed);
        chunk.unreported_held = 0;
    }
}

PageAllocator::~PageAllocator()
{
    u32 count = m_chunk_count.load(std::memory_order_acquire);
    for (u32 c = 0; c < count; ++c) {
        Chunk *chunk = m_chunks[c].load(std::memory_order_relaxed);
        // A chunk holding a block stays mapped with it, records and all.
        if (chunk->free_units != CHUNK_UNITS - 1)
            continue;
        chunk->~Chunk();
        unmap_pages(chunk);
    }
}

PageAllocator::Chunk *PageAllocator::chunk_of(const void *pointer) const
{
    auto *base = reinterpret_cast<Chunk *>(reinterpret_cast<u64>(pointer) & ~(m_chunk_bytes - 1));
    u32 count = m_chunk_count.load(std::memory_order_acquire);
    for (u32 c = 0; c < count; ++c)
        if (m_chunks[c].load(std::memory_order_relaxed) == base)
            return base;
    return nullptr;
}

PageAllocator::Chunk *PageAllocator::add_chunk()
{
    ScopedCriticalSection guard(m_grow_lock);
    u32 count = m_chunk_count.load(std::memory_order_relaxed);
    if (count == MAX_CHUNKS)
        return nullptr;
    void *memory = map_pages(m_chunk_bytes, m_chunk_bytes);
    m_system_calls.fetch_add(1, std::memory_order_relaxed);
    if (!memory)
        return nullptr;
    // Fresh mappings read as zeros: only the records that are not zero need writing.
    auto *chunk = new (memory) Chunk();
    chunk->base = static_cast<char *>(memory);
    chunk->free_units = CHUNK_UNITS - 1;
    chunk->free_clean_units.store(CHUNK_UNITS - 1, std::memory_order_relaxed);
    chunk->mark(1, CHUNK_UNITS - 1, 0);
    chunk->list_insert(1, CHUNK_UNITS - 1);
    m_chunks[count].store(chunk, std::memory_order_relaxed);
    m_chunk_count.store(count + 1, std::memory_order_release);
    return chunk;
}

u32 PageAllocator::take(Chunk &chunk, u32 units, bool segment)
{
    const u32 *order = list_order(segment);
    u32 i = 0;
    for (u32 k = 0; k < Chunk::LISTS && i == 0; ++k)
        i = take_from(chunk, units, order[k], segment);
    return i;
}

// A heap's segment looks for a kept span first; any other block takes a kept span only when nothing else serves it,
// since a heap that gave a segment back takes one again soon, and carving the segment's written memory into blocks
// that may use only their first pages would leave the rest of it resident while the heap writes fresh memory.
const u32 *PageAllocator::list_order(bool segment)
{
    static constexpr u32 SEGMENT_ORDER[Chunk::LISTS] = {Chunk::KEPT_LIST, Chunk::DIRTY_LIST, Chunk::CLEAN_LIST};
    static constexpr u32 BLOCK_ORDER[Chunk::LISTS] = {Chunk::DIRTY_LIST, Chunk::CLEAN_LIST, Chunk::KEPT_LIST};
    return segment ? SEGMENT_ORDER : BLOCK_ORDER;
}

u32 PageAllocator::take_from(Chunk &chunk, u32 units, u32 list, bool segment)
{
    u32 i = chunk.best_fit(list, units);
    if (i == 0)
        return 0;
    u32 fit = chunk.length[i];
    chunk.list_remove(i, fit);
    const u8 kind = chunk.flags[i] & Chunk::KIND;
    const u8 dirty = kind & Chunk::DIRTY;
    chunk.unmark(i, fit);
    if (fit > units) {
        chunk.mark(i + units, fit - units, kind);
        chunk.list_insert(i + units, fit - units);
    }
    // Another block carved from a kept span goes back to it when freed (see free_block); a segment is kept again only
    // when its heap gives it back whole.
    const u8 keep = (kind & Chunk::KEPT) && !segment ? Chunk::KEPT : 0;
    chunk.mark(i, units, Chunk::USED | dirty | keep);
    chunk.free_units -= units;
    chunk.count_free(kind, -i32(units));
    const i64 bytes = i64(u64(units) << m_unit_shift);
    note_bytes(chunk, bytes, dirty ? -bytes : 0);
    return i;
}

u32 PageAllocator::release(Chunk &chunk, u32 i, u8 kind)
{
    u32 n = chunk.length[i];
    chunk.unmark(i, n);
    chunk.free_units += n;
    chunk.count_free(kind, i32(n));
    const i64 bytes = i64(u64(n) << m_unit_shift);
    note_bytes(chunk, -bytes, bytes);
    return file_free(chunk, i, n, kind);
}

u32 PageAllocator::file_free(Chunk &chunk, u32 i, u32 n, u8 kind)
{
    // Join free neighbours of the same kind; the others stay apart (see Chunk).
    u32 after = i + n;
    if (chunk.free_span_at(after) && (chunk.flags[after] & Chunk::KIND) == kind) {
        u32 m = chunk.length[after];
        chunk.list_remove(after, m);
        chunk.unmark(after, m);
        n += m;
    }
    if (i > 1 && (chunk.flags[i - 1] & (Chunk::END | Chunk::USED | Chunk::KIND)) == (Chunk::END | kind)) {
        u32 m = chunk.length[i - 1];
        u32 before = i - m;
        chunk.list_remove(before, m);
        chunk.unmark(before, m);
        i = before;
        n += m;
    }
    chunk.mark(i, n, kind);
    chunk.list_insert(i, n);
    return i;
}

// A chunk keeps the memory of the segment its heap gave back last: the heap takes one segment again before long, but
// older kept spans would only keep other blocks off written memory.
void PageAllocator::keep_only(Chunk &chunk, u32 kept)
{
    u16 others[CHUNK_UNITS / 2 + 1];
    u32 count = 0;
    for (u32 i = 1; i < CHUNK_UNITS; i += chunk.length[i])
        if (i != kept && chunk.free_span_at(i) && (chunk.flags[i] & Chunk::KEPT))
            others[count++] = u16(i);
    for (u32 k = 0; k < count; ++k) {
        const u32 i = others[k];
        const u32 n = chunk.length[i];
        chunk.list_remove(i, n);
        chunk.unmark(i, n);
        chunk.count_free(Chunk::DIRTY | Chunk::KEPT, -i32(n));
        chunk.count_free(Chunk::DIRTY, i32(n));
        file_free(chunk, i, n, Chunk::DIRTY);
    }
}

// Without the chunk's lock: the memory of dirty free spans goes back to the system, about budget bytes of it, then
// neighbouring clean spans join. The spans are taken off the lists under the lock and marked as being given back, so
// that the system calls run with the lock free (threads working in the chunk meanwhile neither take nor join them, and
// a free of such an address is refused), and put back afterwards. Of the span that meets the budget only the tail goes
// back: a purge of a small excess leaves the rest of a large span held.
void PageAllocator::purge(Chunk &chunk, u64 budget)
{
    struct Span {
        u16 index;
        u16 length;
    };
    // Free spans never touch one another while dirty and free (they would have joined), so there are at most half
    // as many as units.
    Span spans[CHUNK_UNITS / 2 + 1];
    u32 count = 0;
    const u64 budget_units = (budget >> m_unit_shift) + ((budget & (u64(m_page_unit) - 1)) != 0);
    u64 taken = 0;
    {
        ScopedCriticalSection guard(chunk.lock);
        for (u32 i = 1; i < CHUNK_UNITS && count < CHUNK_UNITS / 2 + 1 && taken < budget_units; i += chunk.length[i]) {
            if (!chunk.free_span_at(i) || !(chunk.flags[i] & Chunk::DIRTY))
                continue;
            const u32 n = chunk.length[i];
            const u8 kind = chunk.flags[i] & Chunk::KIND;
            const u32 m = budget_units - taken < n ? u32(budget_units - taken) : n;
            chunk.list_remove(i, n);
            chunk.count_free(kind, -i32(m));
            if (m < n) {
                chunk.mark(i, n - m, kind);
                chunk.list_insert(i, n - m);
            }
            chunk.mark(i + n - m, m, Chunk::USED | Chunk::DIRTY | Chunk::RETURNING);
            spans[count++] = {u16(i + n - m), u16(m)};
            taken += m;
        }
    }
    if (count == 0)
        return;
    bool released[CHUNK_UNITS / 2 + 1];
    for (u32 k = 0; k < count; ++k) {
        m_system_calls.fetch_add(1, std::memory_order_relaxed);
        released[k] = release_page_memory(chunk.base + (u64(spans[k].index) << m_unit_shift), u64(spans[k].length)
                                                                                                  << m_unit_shift);
    }
    ScopedCriticalSection guard(chunk.lock);
    for (u32 k = 0; k < count; ++k) {
        const u32 i = spans[k].index, n = spans[k].length;
        const u8 kind = released[k] ? 0 : Chunk::DIRTY;
        chunk.mark(i, n, kind);
        chunk.list_insert(i, n);
        chunk.count_free(kind, i32(n));
        if (released[k])
            note_bytes(chunk, 0, -i64(u64(n) << m_unit_shift));
    }
    // Neighbouring free spans of one kind join: clean ones given back side by side, and a span the system refused
    // with a dirty one released next to it meanwhile.
    for (u32 i = 1; i < CHUNK_UNITS;) {
        u32 n = chunk.length[i];
        u32 after = i + n;
        if (chunk.free_span_at(i) && chunk.free_span_at(after) &&
            (chunk.flags[i] & Chunk::KIND) == (chunk.flags[after] & Chunk::KIND)) {
            const u8 kind = chunk.flags[i] & Chunk::KIND;
            u32 m = chunk.length[after];
            chunk.list_remove(i, n);
            chunk.list_remove(after, m);
            chunk.unmark(i, n);
            chunk.unmark(after, m);
            chunk.mark(i, n + m, kind);
            chunk.list_insert(i, n + m);
            continue; // the joined span may join the next one too
        }
        i = after;
    }
}

MemoryBlock PageAllocator::hand_out(Chunk &chunk, u32 index, u32 units)
{
    char *block = chunk.base + (u64(index) << m_unit_shift);
    u64 size = u64(units) << m_unit_shift;
#if defined(IRONFERN_SANITIZED)
    // Reused memory is not zero: in checked builds every handed-out span that is not fresh says so loudly, so that a
    // caller counting on zeros fails its tests instead of working by chance.
    if (chunk.flags[index] & Chunk::DIRTY)
        std::memset(block, 0xa5, size);
#endif
    return {block, size};
}

MemoryBlock PageAllocator::allocate(u64 size, u32 alignment)
{
    return allocate_in(size, alignment, false);
}

MemoryBlock PageAllocator::allocate_segment(u64 size)
{
    return allocate_in(size, 4, true);
}

MemoryBlock PageAllocator::allocate_in(u64 size, u32 alignment, bool segment)
{
    namespace detail = page_allocator_detail;
    u64 unit = m_page_unit;
    if (size == 0 || size > ~u64(0) - unit)
        return {};
    // The smallest multiple of the unit that holds size.
    u64 rounded = size + unit - ((size + unit - 1) % unit) - 1;
    // Every block starts on a unit boundary already; only a stronger power-of-two alignment changes the placement.
    u64 placement = unit;
    if (alignment > unit && (alignment & (alignment - 1)) == 0)
        placement = alignment;
    u64 units = rounded >> m_unit_shift;
    if (units > MAX_SPAN_UNITS || placement != unit)
        return allocate_direct(rounded, placement);

    // First this thread's home chunk, where the blocks it frees go back to a lock no other thread takes as a rule;
    // then the chunks that are free to take, a busy one passed over: held memory in any of them before memory that
    // was given back (which costs a fault per page when written, and adds to the resident set while held memory lies
    // unused elsewhere). Single units start from the first chunk instead: they are mostly the slot allocator's
    // regions, whose side table files a region by its unit index within a chunk, so regions of many threads at the
    // same indices of their own chunks would crowd one bucket and go unlisted.
    const u32 home = units == 1 ? 0 : home_chunk();
    u32 count = m_chunk_count.load(std::memory_order_acquire);
    bool busy = false;
    const u32 *order = list_order(segment);
    for (u32 step = 0; step < Chunk::LISTS; ++step) {
        const u32 list = order[step];
        for (u32 k = 0; k < count; ++k) {
            u32 c = (home + k) % count;
            Chunk &chunk = *m_chunks[c].load(std::memory_order_relaxed);
            if (chunk.listed_units(list) < units)
                continue;
            if (!chunk.lock.try_enter()) {
                busy = true;
                continue;
            }
            u32 index = take_from(chunk, u32(units), list, segment);
            MemoryBlock block = index ? hand_out(chunk, index, u32(units)) : MemoryBlock{};
            chunk.lock.leave();
            if (index)
                return block;
        }
    }
    // While there are few chunks, threads that meet get chunks of their own; past that they wait their turn.
    if (busy && count >= detail::SPREAD_CHUNKS) {
        for (u32 k = 0; k < count; ++k) {
            u32 c = (home + k) % count;
            Chunk &chunk = *m_chunks[c].load(std::memory_order_relaxed);
            ScopedCriticalSection guard(chunk.lock);
            if (u32 index = take(chunk, u32(units), segment))
                return hand_out(chunk, index, u32(units));
        }
    }
    if (Chunk *chunk = add_chunk()) {
        ScopedCriticalSection guard(chunk->lock);
        if (u32 index = take(*chunk, u32(units), segment))
            return hand_out(*chunk, index, u32(units));
    }
    return allocate_direct(rounded, placement);
}

// The chunk index of this thread's home slot; a slot without one takes a chunk that is no slot's home yet, else a new
// one (0 when no chunk can be made: any index works as a starting point).
u32 PageAllocator::home_chunk()
{
    namespace detail = page_allocator_detail;
    if (detail::t_home_slot == detail::NO_HOME_SLOT)
        detail::t_home_slot = detail::g_next_home_slot.fetch_add(1, std::memory_order_relaxed) % HOME_SLOTS;
    std::atomic<u32> &slot = m_home_chunks[detail::t_home_slot];
    u32 home = slot.load(std::memory_order_relaxed);
    if (home != 0)
        return home - 1;
    ScopedCriticalSection guard(m_grow_lock);
    home = slot.load(std::memory_order_relaxed);
    if (home != 0)
        return home - 1;
    u32 count = m_chunk_count.load(std::memory_order_relaxed);
    u32 c = 0;
    while (c < count && m_chunks[c].load(std::memory_order_relaxed)->homed)
        ++c;
    if (c == count && !add_chunk())
        return 0;
    m_chunks[c].load(std::memory_order_relaxed)->homed = true;
    slot.store(c + 1, std::memory_order_relaxed);
    return c;
}

MemoryBlock PageAllocator::allocate_direct(u64 rounded, u64 placement)
{
    void *block = map_pages(rounded, placement);
    m_system_calls.fetch_add(1, std::memory_order_relaxed);
    if (!block)
        return {};
    u64 usable = mapped_size(block);
    m_direct_bytes.fetch_add(usable, std::memory_order_relaxed);
    raise_peak(i64(m_used_estimate.fetch_add(usable, std::memory_order_relaxed) + usable));
    return {block, usable};
}

u64 PageAllocator::deallocate(void *pointer)
{
    return free_block(pointer, Chunk::DIRTY);
}

u64 PageAllocator::deallocate_segment(void *pointer)
{
    return free_block(pointer, Chunk::DIRTY | Chunk::KEPT);
}

u64 PageAllocator::free_block(void *pointer, u8 kind)
{
    if (!pointer)
        return 0;
    if (Chunk *chunk = chunk_of(pointer)) {
        u64 offset = reinterpret_cast<u64>(pointer) - reinterpret_cast<u64>(chunk);
        if (offset & (u64(m_page_unit) - 1))
            return 0;
        u32 index = u32(offset >> m_unit_shift);
        u64 freed;
        {
            ScopedCriticalSection guard(chunk->lock);
            if (index == 0 ||
                (chunk->flags[index] & (Chunk::START | Chunk::USED | Chunk::RETURNING)) != (Chunk::START | Chunk::USED))
                return 0;
            freed = u64(chunk->length[index]) << m_unit_shift;
            const u8 carved = chunk->flags[index] & Chunk::KEPT;
            const u32 span = release(*chunk, index, u8(kind | carved));
            if ((kind & Chunk::KEPT) && !carved)
                keep_only(*chunk, span);
        }
        const u64 in_use = used_estimate();
        // The cap grows with the memory in use: a program working with a large set of blocks churns through more
        // released memory, and giving it back only to fault it in again costs more than it saves.
        const u64 cap = m_cache_limit.load(std::memory_order_relaxed);
        const u64 limit = in_use / 4 * 3 > cap ? in_use / 4 * 3 : cap;
        const u64 held = held_estimate();
        if (held > limit) {
            // A world tearing down its units frees memory that its next level takes again: what the program had in
            // use lately stays held, until the peak falls once the program stops using that much.
            const bool due = purge_due();
            if (due)
                turn_interval(in_use);
            const u64 peak = recent_peak() + cap;
            const u64 room = peak > in_use ? peak - in_use : 0;
            const u64 keep = room > limit ? room : limit;
            if (held > keep) {
                // Blocks of many sizes churning over a set of live ones leave free spans between them that a later
                // request fits, and such a churn keeps more than the cap's share held for good: given back on every
                // release past the cap, that memory is faulted in again at once. Held memory within a few times the
                // bytes in use goes back the excess at a time, once per interval; past that, at once, down to a
                // quarter of the cap below what may be kept, so that the next purge is many releases away.
                const u64 steady = in_use * STEADY_HELD_FACTOR > keep ? in_use * STEADY_HELD_FACTOR : keep;
                if (held > steady)
                    trim_to(keep - limit / 4, false);
                else if (due)
                    trim_to(keep, false);
            }
        }
        return freed;
    }
    u64 freed = unmap_pages(pointer);
    if (freed) {
        m_system_calls.fetch_add(1, std::memory_order_relaxed);
        m_direct_bytes.fetch_sub(freed, std::memory_order_relaxed);
        m_used_estimate.fetch_sub(freed, std::memory_order_relaxed);
    }
    return freed;
}

u64 PageAllocator::allocated_size(void *pointer)
{
    if (!pointer)
        return 0;
    if (Chunk *chunk = chunk_of(pointer)) {
        u64 offset = reinterpret_cast<u64>(pointer) - reinterpret_cast<u64>(chunk);
        if (offset & (u64(m_page_unit) - 1))
            return 0;
        u32 index = u32(offset >> m_unit_shift);
        ScopedCriticalSection guard(chunk->lock);
        if (index == 0 ||
            (chunk->flags[index] & (Chunk::START | Chunk::USED | Chunk::RETURNING)) != (Chunk::START | Chunk::USED))
            return 0;
        return u64(chunk->length[index]) << m_unit_shift;
    }
    return mapped_size(pointer);
}

// Claims the next interval's purge (and its turn of the peak) for the calling thread; false while the last one is more
// recent.
bool PageAllocator::purge_due()
{
    const u64 now = performance_counter();
    u64 last = m_last_purge.load(std::memory_order_relaxed);
    const u64 interval = performance_frequency() / 1000 * STEADY_PURGE_INTERVAL_MS;
    // A clock that went back (one installed meanwhile) makes the purge due rather than wait for it to catch up.
    if (now >= last && now - last < interval)
        return false;
    return m_last_purge.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

void PageAllocator::raise_peak(i64 in_use)
{
    if (in_use <= 0)
        return;
    u64 peak = m_window_peak.load(std::memory_order_relaxed);
    while (u64(in_use) > peak && !m_window_peak.compare_exchange_weak(peak, u64(in_use), std::memory_order_relaxed)) {
    }
}

// The most in use of the interval that ends becomes the last interval's; the interval's before it joins the past
// peak, which falls half the way down to it when it is higher. The new interval starts from what is in use now. A
// raise by another thread meanwhile may land in either interval.
void PageAllocator::turn_interval(u64 in_use)
{
    const u64 ended = m_window_peak.exchange(in_use, std::memory_order_relaxed);
    const u64 before = m_last_window_peak.exchange(ended, std::memory_order_relaxed);
    const u64 past = m_past_peak.load(std::memory_order_relaxed);
    m_past_peak.store(past > before ? before + (past - before) / 2 : before, std::memory_order_relaxed);
}

u64 PageAllocator::recent_peak() const
{
    const u64 past = m_past_peak.load(std::memory_order_relaxed);
    const u64 last = m_last_window_peak.load(std::memory_order_relaxed);
    const u64 now = m_window_peak.load(std::memory_order_relaxed);
    const u64 recent = last > now ? last : now;
    return past > recent ? past : recent;
}

void PageAllocator::trim()
{
    trim_to(0, true);
}

// Chunk after chunk, each giving back what is still past target, until the cached bytes are down to it. One thread
// purges at a time; the others go on unless told to wait (the cap is a bound on what is kept, not a promise of the
// moment it is enforced). Called with no chunk lock held.
void PageAllocator::trim_to(u64 target, bool wait)
{
    // Threads past the cap at once while one purges: a read keeps them off the flag's line.
    if (!wait && m_purging.load(std::memory_order_relaxed))
        return;
    u32 steps = 0;
    while (m_purging.exchange(true, std::memory_order_acquire)) {
        if (!wait)
            return;
        spin_wait_step(steps);
    }
    // Starting where the last purge stopped, so that no one chunk (and the thread that works in it) loses its
    // memory every time.
    u32 count = m_chunk_count.load(std::memory_order_acquire);
    for (u32 k = 0; k < count; ++k) {
        const u64 cached = cached_bytes();
        if (cached <= target)
            break;
        u32 c = m_purge_cursor++ % count;
        purge(*m_chunks[c].load(std::memory_order_relaxed), cached - target);
    }
    m_purging.store(false, std::memory_order_release);
}

} // namespace ironfern
