#include "foundation/malloc_space.h"

#include "foundation/asan_poison.h"

// Layout. Chunks are 16-byte aligned and their sizes multiples of 16; the low four bits of a chunk's head word are
// flags. Boundary tags after Knuth (a free chunk's size is repeated at its end so its successor can find it), free
// lists after TLSF (Masmano, Ripoll, Crespo, Real 2004: "TLSF: a new dynamic memory allocator for real-time
// systems"): a first level by power of two, SL_COUNT linear second-level lists inside each, bitmaps over both, so
// finding a free chunk takes a list head without a walk (a short bounded walk is only the last resort).
//
//   chunk  +0   prev_size: the previous chunk's size while that one is free (its footer). The first chunk of a
//               segment has no predecessor; its word holds the address of the segment's record instead.
//          +8   head: size | IN_USE | PREV_IN_USE | FIRST | DIRECT
//          +16  payload; a free chunk keeps its list links here. A chunk in use lends the next chunk's prev_size
//               word to its payload (that word is only meaningful while this chunk is free): usable = size - 8.
//
//   segment (first region or a 2 MiB-multiple block from get):
//          [pad to 16][SegmentRecord, 32 bytes][chunk][chunk]...[fence: prev_size, head = 0 | IN_USE]
//   block of its own (a large request): [pad to 16][SegmentRecord][one DIRECT chunk reaching the block's end]
//
// Invariants: no two free chunks are adjacent (frees coalesce at once); a chunk's PREV_IN_USE bit is the state of
// its predecessor; every free chunk is in exactly the list its size maps to; no held segment but the spare is
// wholly free, and there is no spare while no block is live; the first region is never given back.
//
// Under AddressSanitizer, what the space itself reads stays unpoisoned: records, fences, every chunk's head word, a
// free chunk's links and the prev_size word after it. The rest of a free chunk is poisoned, and so is a live block's
// tail past the size asked for, the borrowed prev_size word included (only read while this chunk is free).

namespace ironfern {

struct MallocSpace::Chunk {
    u64 prev_size;
    u64 head;
    Chunk *next_free;
    Chunk *prev_free;
};

struct MallocSpace::SegmentRecord {
    SegmentRecord *next;
    SegmentRecord *prev;
    char *base;
    u64 size;
};

namespace malloc_space_detail {

constexpr u64 IN_USE = 1;
constexpr u64 PREV_IN_USE = 2;
constexpr u64 FIRST = 4;
constexpr u64 DIRECT = 8;
constexpr u64 FLAGS = 15;
constexpr u64 HEADER = 16;
constexpr u64 MIN_CHUNK = 32;
constexpr u64 RECORD = 32;
constexpr u64 FENCE = 16;
// Bytes asked from get beyond the chunk itself, before rounding to the granularity. They cover the worst case of
// the layout above: 15 bytes of alignment pad, the record and the fence (segment: 63), or the pad, the record and
// the chunk header less the 8 bytes a chunk lends from its successor (block of its own: 55).
constexpr u64 SEGMENT_PAD = 73;
constexpr u64 DIRECT_PAD = 55;
// Larger requests cannot be met and are refused before any arithmetic can wrap.
constexpr u64 MAX_REQUEST = u64(1) << 46;

inline u64 align_up(u64 value, u64 alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}
inline u64 log2_floor(u64 value)
{
    return 63 - u64(__builtin_clzll(value));
}

// The chunk size that serves a request of n bytes: n plus the head word, rounded to 16, at least MIN_CHUNK.
inline u64 chunk_for_request(u64 n)
{
    return n + 8 <= MIN_CHUNK ? MIN_CHUNK : align_up(n + 8, 16);
}

} // namespace malloc_space_detail

// Chunk walking; templates so that they serve the private Chunk type.
namespace malloc_space_detail {

template <class C> inline u64 chunk_size(const C *c)
{
    return c->head & ~FLAGS;
}
// Offsets may be "negative" (a wrapped u64 stepping back to the previous chunk): the sum is taken on integers,
// where wrapping is defined, not on pointers, where it is not.
template <class C> inline C *chunk_at(const void *base, u64 offset)
{
    return reinterpret_cast<C *>(reinterpret_cast<uintptr_t>(base) + offset);
}
template <class C> inline C *next_chunk(const C *c)
{
    return chunk_at<C>(c, chunk_size(c));
}
template <class C> inline C *prev_chunk(const C *c)
{
    return chunk_at<C>(c, 0 - c->prev_size);
}
template <class C> inline void *payload_of(C *c)
{
    return reinterpret_cast<char *>(c) + HEADER;
}
template <class C> inline C *chunk_of(const void *payload)
{
    return chunk_at<C>(payload, 0 - HEADER);
}

// List index of a chunk size. Sizes below 256 get one exact list each (16-byte steps); above, the power of two
// picks the first level and the next SL_LOG bits the second.
inline void map_size(u64 size, u32 sl_log, u32 fl_shift, u32 &out_fl, u32 &out_sl)
{
    if (size < (u64(1) << fl_shift)) {
        out_fl = 0;
        out_sl = u32(size >> 4);
        return;
    }
    u64 t = log2_floor(size);
    out_sl = u32((size >> (t - sl_log)) & ((u64(1) << sl_log) - 1));
    out_fl = u32(t - (fl_shift - 1));
}

} // namespace malloc_space_detail

void MallocSpace::init(MemoryBlock first_region, const MallocSpaceHooks &hooks)
{
    m_hooks = hooks;
    if (!first_region.pointer)
        return;
    m_first = lay_out_segment(first_region);
    if (m_first) {
        Chunk *chunk = malloc_space_detail::chunk_at<Chunk>(m_first, malloc_space_detail::RECORD);
        insert_free(chunk, malloc_space_detail::chunk_size(chunk));
    }
}

void MallocSpace::destroy()
{
    while (SegmentRecord *record = m_held) {
        unlink_held(record);
        asan::unpoison(record->base, record->size);
        if (m_hooks.release)
            m_hooks.release(m_hooks.user, record->base, record->size);
    }
    // The first region is the owner's again, as it was handed over.
    if (m_first)
        asan::unpoison(m_first->base, m_first->size);
    m_first = nullptr;
    m_spare = nullptr;
    m_live_blocks = 0;
    m_fl_bitmap = 0;
    for (u32 fl = 0; fl < FL_COUNT; ++fl) {
        m_sl_bitmap[fl] = 0;
        for (u32 sl = 0; sl < SL_COUNT; ++sl)
            m_free[fl][sl] = nullptr;
    }
}

MallocSpace::SegmentRecord *MallocSpace::lay_out_segment(MemoryBlock block)
{
    using namespace malloc_space_detail;
    static_assert(sizeof(SegmentRecord) == RECORD && sizeof(Chunk) == MIN_CHUNK);
    // The largest chunk a list can hold; memory beyond it in an enormous region stays unused.
    constexpr u64 max_binned = (u64(1) << FL_MAX_LOG) - 16;
    if (block.size < 15 + RECORD + MIN_CHUNK + FENCE + 15)
        return nullptr;
    u64 base = reinterpret_cast<u64>(block.pointer);
    u64 record_at = align_up(base, 16);
    u64 chunk_at_address = record_at + RECORD;
    u64 fence_at = (base + block.size - FENCE) & ~u64(15);
    if (fence_at < chunk_at_address + MIN_CHUNK)
        return nullptr;
    // The block is the space's now, whatever marks its supplier left on it.
    asan::unpoison(block.pointer, block.size);
    u64 size = fence_at - chunk_at_address;
    if (size > max_binned) {
        size = max_binned;
        fence_at = chunk_at_address + size;
    }
    auto *record = reinterpret_cast<SegmentRecord *>(record_at);
    *record = {nullptr, nullptr, static_cast<char *>(block.pointer), block.size};
    auto *chunk = reinterpret_cast<Chunk *>(chunk_at_address);
    chunk->prev_size = record_at;
    chunk->head = size | PREV_IN_USE | FIRST;
    auto *fence = reinterpret_cast<Chunk *>(fence_at);
    fence->prev_size = size;
    fence->head = IN_USE;
    asan::poison(chunk_at<char>(chunk, MIN_CHUNK), size - MIN_CHUNK);
    return record;
}

void MallocSpace::link_held(SegmentRecord *record)
{
    record->prev = nullptr;
    record->next = m_held;
    if (m_held)
        m_held->prev = record;
    m_held = record;
    ++m_held_count;
}

void MallocSpace::unlink_held(SegmentRecord *record)
{
    if (record->prev)
        record->prev->next = record->next;
    else
        m_held = record->next;
    if (record->next)
        record->next->prev = record->prev;
    record->next = record->prev = nullptr;
    --m_held_count;
}

// The size comes from the caller, which has just written it: reading it back from the chunk would make the list
// work wait on that line (often cold, at a split's far end) instead of leaving the stores to drain behind it.
void MallocSpace::insert_free(Chunk *chunk, u64 size)
{
    u32 fl, sl;
    malloc_space_detail::map_size(size, SL_LOG, FL_SHIFT, fl, sl);
    Chunk *head = m_free[fl][sl];
    chunk->next_free = head;
    chunk->prev_free = nullptr;
    if (head)
        head->prev_free = chunk;
    m_free[fl][sl] = chunk;
    m_fl_bitmap |= u64(1) << fl;
    m_sl_bitmap[fl] |= 1u << sl;
}

void MallocSpace::remove_free(Chunk *chunk)
{
    u32 fl, sl;
    malloc_space_detail::map_size(malloc_space_detail::chunk_size(chunk), SL_LOG, FL_SHIFT, fl, sl);
    if (chunk->prev_free)
        chunk->prev_free->next_free = chunk->next_free;
    else
        m_free[fl][sl] = chunk->next_free;
    if (chunk->next_free)
        chunk->next_free->prev_free = chunk->prev_free;
    if (!m_free[fl][sl]) {
        m_sl_bitmap[fl] &= ~(1u << sl);
        if (!m_sl_bitmap[fl])
            m_fl_bitmap &= ~(u64(1) << fl);
    }
}

MallocSpace::Chunk *MallocSpace::find_free(u64 chunk_size)
{
    using namespace malloc_space_detail;
    // Good fit: round the size up to the next list boundary so that any chunk of a list found through the bitmaps
    // is large enough, and take the list's head without a walk.
    u64 rounded = chunk_size;
    if (rounded >= (u64(1) << FL_SHIFT))
        rounded += (u64(1) << (log2_floor(rounded) - SL_LOG)) - 1;
    u32 fl, sl;
    map_size(rounded, SL_LOG, FL_SHIFT, fl, sl);
    if (fl < FL_COUNT) {
        u32 sl_map = m_sl_bitmap[fl] & (~0u << sl);
        if (!sl_map) {
            u64 fl_map = m_fl_bitmap & (~u64(0) << (fl + 1));
            if (fl_map) {
                fl = u32(__builtin_ctzll(fl_map));
                sl_map = m_sl_bitmap[fl];
            }
        }
        if (sl_map)
            return m_free[fl][__builtin_ctz(sl_map)];
    }
    // Nothing in a larger list: the chunk's own list may still hold one that fits. A short walk finds it without
    // asking the hooks for memory (and lets a heap that cannot grow use its last bytes).
    map_size(chunk_size, SL_LOG, FL_SHIFT, fl, sl);
    if (fl >= FL_COUNT)
        return nullptr;
    u32 steps = 0;
    for (Chunk *c = m_free[fl][sl]; c && steps < 16; c = c->next_free, ++steps)
        if (malloc_space_detail::chunk_size(c) >= chunk_size)
            return c;
    return nullptr;
}

void MallocSpace::take_from(Chunk *chunk, u64 chunk_size)
{
    using namespace malloc_space_detail;
    u64 size = malloc_space_detail::chunk_size(chunk);
    u64 keep = chunk->head & (PREV_IN_USE | FIRST);
    // Only the spare's single chunk is FIRST and free and of the spare: once used, the spare is a segment again.
    if ((keep & FIRST) && reinterpret_cast<SegmentRecord *>(chunk->prev_size) == m_spare)
        m_spare = nullptr;
    if (size - chunk_size >= MIN_CHUNK) {
        chunk->head = chunk_size | keep | IN_USE;
        Chunk *rest = chunk_at<Chunk>(chunk, chunk_size);
        asan::unpoison(rest, MIN_CHUNK);
        rest->head = (size - chunk_size) | PREV_IN_USE;
        next_chunk(rest)->prev_size = size - chunk_size;
        insert_free(rest, size - chunk_size);
    } else {
        chunk->head = size | keep | IN_USE;
        next_chunk(chunk)->head |= PREV_IN_USE;
    }
}

void *MallocSpace::allocate_plain(u64 chunk_size)
{
    Chunk *chunk = find_free(chunk_size);
    if (chunk) {
        remove_free(chunk);
    } else {
        if (chunk_size >= DIRECT_THRESHOLD)
            return allocate_direct(chunk_size);
        if (!add_segment(chunk_size))
            return nullptr;
        chunk = find_free(chunk_size);
        remove_free(chunk);
    }
    take_from(chunk, chunk_size);
    // All of it usable for now: an aligned request lays chunk headers inside; allocate marks the block at the end.
    asan::unpoison(chunk, malloc_space_detail::chunk_size(chunk));
    ++m_live_blocks;
    return malloc_space_detail::payload_of(chunk);
}

bool MallocSpace::add_segment(u64 chunk_size)
{
    using namespace malloc_space_detail;
    if (!m_hooks.get)
        return false;
    u64 want = align_up(chunk_size + SEGMENT_PAD, m_segment_step);
    MemoryBlock block = m_hooks.get(m_hooks.user, want);
    if (!block.pointer)
        return false;
    SegmentRecord *record = block.size >= want ? lay_out_segment(block) : nullptr;
    if (!record) {
        m_hooks.release(m_hooks.user, block.pointer, block.size);
        return false;
    }
    link_held(record);
    Chunk *chunk = chunk_at<Chunk>(record, RECORD);
    insert_free(chunk, malloc_space_detail::chunk_size(chunk));
    return true;
}

void *MallocSpace::allocate_direct(u64 chunk_size)
{
    using namespace malloc_space_detail;
    if (!m_hooks.get)
        return nullptr;
    u64 want = align_up(chunk_size + DIRECT_PAD, GRANULARITY);
    MemoryBlock block = m_hooks.get(m_hooks.user, want);
    if (!block.pointer)
        return nullptr;
    if (block.size < want) {
        m_hooks.release(m_hooks.user, block.pointer, block.size);
        return nullptr;
    }
    asan::unpoison(block.pointer, block.size);
    u64 base = reinterpret_cast<u64>(block.pointer);
    u64 record_at = align_up(base, 16);
    auto *record = reinterpret_cast<SegmentRecord *>(record_at);
    *record = {nullptr, nullptr, static_cast<char *>(block.pointer), block.size};
    link_held(record);
    // The head's size is only a lower bound here (flags take its low bits); the usable size is measured from the
    // record, up to the block's end.
    auto *chunk = chunk_at<Chunk>(record, RECORD);
    chunk->prev_size = record_at;
    chunk->head = ((base + block.size - (record_at + RECORD)) & ~FLAGS) | IN_USE | PREV_IN_USE | FIRST | DIRECT;
    ++m_live_blocks;
    return payload_of(chunk);
}

void *MallocSpace::allocate(u64 size, u64 alignment)
{
    void *pointer = allocate_aligned(size, alignment);
    if (pointer) {
        // The bytes past the request are a red zone, up to the next chunk's head word (or the block's end).
        asan::mark_block(pointer, usable_size(pointer), size);
    }
    return pointer;
}

void *MallocSpace::allocate_aligned(u64 size, u64 alignment)
{
    using namespace malloc_space_detail;
    if (size > MAX_REQUEST)
        return nullptr;
    if (alignment <= 16)
        return allocate_plain(chunk_for_request(size));
    if (alignment > MAX_REQUEST)
        return nullptr;
    if (alignment & (alignment - 1))
        alignment = u64(1) << (log2_floor(alignment) + 1);

    // Take a chunk with room for an aligned chunk inside it, then give back what lies before and after.
    u64 wanted = chunk_for_request(size);
    char *payload = static_cast<char *>(allocate_plain(wanted + alignment + MIN_CHUNK));
    if (!payload)
        return nullptr;
    Chunk *chunk = chunk_of<Chunk>(payload);
    u64 address = reinterpret_cast<u64>(payload);
    if (address & (alignment - 1)) {
        u64 lead = align_up(address, alignment) - address;
        if (lead < MIN_CHUNK)
            lead += alignment;
        Chunk *aligned = chunk_at<Chunk>(chunk, lead);
        u64 size_left = chunk_size(chunk) - lead;
        if (chunk->head & DIRECT) {
            aligned->prev_size = chunk->prev_size;
            aligned->head = size_left | IN_USE | PREV_IN_USE | FIRST | DIRECT;
            return payload_of(aligned);
        }
        aligned->head = size_left | IN_USE;
        chunk->head = lead | (chunk->head & (PREV_IN_USE | FIRST));
        free_chunk(chunk, lead);
        chunk = aligned;
    }
    if (chunk->head & DIRECT)
        return payload_of(chunk);
    u64 size_now = chunk_size(chunk);
    if (size_now - wanted >= MIN_CHUNK) {
        chunk->head = wanted | (chunk->head & FLAGS);
        Chunk *rest = chunk_at<Chunk>(chunk, wanted);
        rest->head = (size_now - wanted) | PREV_IN_USE;
        free_chunk(rest, size_now - wanted);
    }
    return payload_of(chunk);
}

// Merges a chunk that has just stopped being in use (its head already holds size and its flags, without IN_USE)
// with free neighbours and files the result in its list, unless that result is a whole held segment, which goes
// back through the release hook.
void MallocSpace::free_chunk(Chunk *chunk, u64 size)
{
    using namespace malloc_space_detail;
    Chunk *next = chunk_at<Chunk>(chunk, size);
    u64 keep = chunk->head & (PREV_IN_USE | FIRST);
    if (!(chunk->head & PREV_IN_USE)) {
        Chunk *prev = prev_chunk(chunk);
        remove_free(prev);
        size += chunk_size(prev);
        keep = prev->head & (PREV_IN_USE | FIRST);
        chunk = prev;
    }
    if (!(next->head & IN_USE)) {
        remove_free(next);
        size += chunk_size(next);
        next = chunk_at<Chunk>(chunk, size);
    }
    chunk->head = size | keep;
    asan::unpoison(&next->prev_size, sizeof next->prev_size);
    next->prev_size = size;
    next->head &= ~PREV_IN_USE;
    asan::unpoison(chunk, MIN_CHUNK);
    asan::poison(chunk_at<char>(chunk, MIN_CHUNK), size - MIN_CHUNK);

    if ((keep & FIRST) && chunk_size(next) == 0) {
        auto *record = reinterpret_cast<SegmentRecord *>(chunk->prev_size);
        if (record != m_first) {
            if (m_spare || m_live_blocks == 0 || m_hooks.retire) {
                unlink_held(record);
                retire_segment(record);
                return;
            }
            m_spare = record;
        }
    }
    insert_free(chunk, size);
}

void MallocSpace::release_segment(SegmentRecord *record)
{
    remove_free(malloc_space_detail::chunk_at<Chunk>(record, malloc_space_detail::RECORD));
    unlink_held(record);
    retire_segment(record);
}

void MallocSpace::retire_segment(SegmentRecord *record)
{
    asan::unpoison(record->base, record->size);
    (m_hooks.retire ? m_hooks.retire : m_hooks.release)(m_hooks.user, record->base, record->size);
}

void MallocSpace::free(void *pointer)
{
    using namespace malloc_space_detail;
    if (!pointer)
        return;
    Chunk *chunk = chunk_of<Chunk>(pointer);
    // Unchecked: a block freed twice may lie inside a free chunk by now, whose body is poisoned.
    u64 head = asan::load_unchecked<u64>(&chunk->head);
    // A block freed twice is already free (or merged into a neighbour, whose head is not here any more, so this
    // only catches the plain case); ignoring it keeps the lists intact.
    if (!(head & IN_USE))
        return;
    --m_live_blocks;
    if (head & DIRECT) {
        auto *record = reinterpret_cast<SegmentRecord *>(chunk->prev_size);
        unlink_held(record);
        asan::unpoison(record->base, record->size);
        m_hooks.release(m_hooks.user, record->base, record->size);
    } else {
        chunk->head = head & ~IN_USE;
        free_chunk(chunk, chunk_size(chunk));
    }
    if (m_live_blocks == 0 && m_spare) {
        release_segment(m_spare);
        m_spare = nullptr;
    }
}

u64 MallocSpace::usable_size(const void *pointer)
{
    using namespace malloc_space_detail;
    if (!pointer)
        return 0;
    const Chunk *chunk = chunk_of<const Chunk>(pointer);
    // Unchecked: the address may be that of a block freed already (see free).
    const u64 head = asan::load_unchecked<u64>(&chunk->head);
    if (!(head & IN_USE))
        return 0;
    if (head & DIRECT) {
        const auto *record = reinterpret_cast<const SegmentRecord *>(chunk->prev_size);
        return u64(record->base + record->size - static_cast<const char *>(pointer));
    }
    return chunk_size(chunk) - 8;
}

bool MallocSpace::check_segment(const SegmentRecord *record, u64 &out_free_chunks) const
{
    using namespace malloc_space_detail;
    const char *begin = record->base;
    const char *end = record->base + record->size;
    const Chunk *chunk = chunk_at<const Chunk>(record, RECORD);
    if (!(chunk->head & FIRST) || !(chunk->head & PREV_IN_USE) || chunk->prev_size != u64(record))
        return false;
    if (chunk->head & DIRECT)
        return (chunk->head & IN_USE) && record != m_first;
    bool prev_free = false;
    for (;;) {
        const char *at = reinterpret_cast<const char *>(chunk);
        if (at < begin || at + FENCE > end || (u64(at) & 15))
            return false;
        u64 size = chunk_size(chunk);
        bool in_use = chunk->head & IN_USE;
        if (bool(chunk->head & PREV_IN_USE) == prev_free)
            return false;
        if (size == 0)
            break; // the fence
        if (size < MIN_CHUNK || (size & 15) || (chunk->head & DIRECT) || at + size + FENCE > end)
            return false;
        if (at != reinterpret_cast<const char *>(record) + RECORD && (chunk->head & FIRST))
            return false;
        const Chunk *next = next_chunk(chunk);
        if (!in_use) {
            if (prev_free || next->prev_size != size)
                return false;
            ++out_free_chunks;
        }
        prev_free = !in_use;
        chunk = next;
    }
    if (!(chunk->head & IN_USE))
        return false;
    // A held segment that is wholly free should have gone back already, unless it is the spare (which must be).
    const Chunk *first = chunk_at<const Chunk>(record, RECORD);
    bool wholly_free = !(first->head & IN_USE) && next_chunk(first) == chunk;
    if (record != m_first && wholly_free != (record == m_spare))
        return false;
    return true;
}

bool MallocSpace::check() const
{
    using namespace malloc_space_detail;
    u64 chunks_in_segments = 0;
    if (m_first && !check_segment(m_first, chunks_in_segments))
        return false;
    u32 held = 0;
    for (const SegmentRecord *r = m_held; r; r = r->next, ++held) {
        if (r->next && r->next->prev != r)
            return false;
        if (!check_segment(r, chunks_in_segments))
            return false;
    }
    if (held != m_held_count || (m_spare && m_live_blocks == 0))
        return false;
    u64 chunks_in_lists = 0;
    for (u32 fl = 0; fl < FL_COUNT; ++fl) {
        if (bool(m_fl_bitmap & (u64(1) << fl)) != (m_sl_bitmap[fl] != 0))
            return false;
        for (u32 sl = 0; sl < SL_COUNT; ++sl) {
            const Chunk *c = m_free[fl][sl];
            if (bool(m_sl_bitmap[fl] & (1u << sl)) != (c != nullptr))
                return false;
            const Chunk *prev = nullptr;
            for (; c; prev = c, c = c->next_free) {
                u32 cfl, csl;
                map_size(chunk_size(c), SL_LOG, FL_SHIFT, cfl, csl);
                if (cfl != fl || csl != sl || (c->head & IN_USE) || c->prev_free != prev)
                    return false;
                ++chunks_in_lists;
            }
        }
    }
    return chunks_in_lists == chunks_in_segments;
}

} // namespace ironfern
