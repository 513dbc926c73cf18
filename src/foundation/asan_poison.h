// AddressSanitizer's view of the memory inside the engine's own allocators. ASan knows only malloc's blocks: without
// these marks, an overrun inside one of the engine's heaps lands in memory ASan believes is in use and goes unseen.
// With ASan on, the allocators poison the bytes they hold unused (free blocks, fresh arena memory, the tail of a block
// between the size asked for and the size given) and unpoison exactly what they hand out; with it off every function
// here is empty. Any thread may call them; poisoning is per byte of the shadow, so whoever hands a block out marks
// it, whichever thread freed it last.
//
// Conventions the allocators keep:
//   - memory an allocator takes from its backing is its own: it marks it as it likes, and unpoisons it whole before
//     giving it back (a backing such as the page allocator, or malloc's memory, knows nothing of the marks);
//   - blocks that may share an 8-byte granule of the shadow with a neighbour (slots of 12 bytes, say) are marked with
//     mark_block, which writes only the granules lying wholly inside the block, so that two threads marking
//     neighbouring blocks never write the same shadow byte;
//   - an allocator's own bookkeeping inside poisoned memory (the link word of a free slot or buddy block) is read and
//     written through load_unchecked / store_unchecked, which ASan does not instrument.
#pragma once

#include "foundation/types.h"

#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#define IRONFERN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IRONFERN_ASAN 1
#endif
#endif

#if defined(IRONFERN_ASAN)
#include <sanitizer/asan_interface.h>
#define IRONFERN_NO_ASAN __attribute__((no_sanitize_address, noinline))
#else
#define IRONFERN_NO_ASAN
#endif

namespace ironfern::asan {

// True in a build with AddressSanitizer on.
constexpr bool ENABLED =
#if defined(IRONFERN_ASAN)
    true;
#else
    false;
#endif

inline void poison(const void *begin, u64 bytes)
{
#if defined(IRONFERN_ASAN)
    if (begin && bytes)
        ASAN_POISON_MEMORY_REGION(begin, bytes);
#else
    (void)begin;
    (void)bytes;
#endif
}

inline void unpoison(const void *begin, u64 bytes)
{
#if defined(IRONFERN_ASAN)
    if (begin && bytes)
        ASAN_UNPOISON_MEMORY_REGION(begin, bytes);
#else
    (void)begin;
    (void)bytes;
#endif
}

// A live block of block_bytes of which the first live_bytes were asked for: those are usable, the rest poisoned.
// Only the granules wholly inside the block are written (see above): bytes that share a granule with a neighbour
// stay as they are, which is usable.
inline void mark_block(const void *block, u64 block_bytes, u64 live_bytes)
{
#if defined(IRONFERN_ASAN)
    if (!block || !block_bytes)
        return;
    const u64 start = reinterpret_cast<u64>(block);
    const u64 low = (start + 7) & ~u64(7);
    const u64 high = (start + block_bytes) & ~u64(7);
    if (low >= high)
        return;
    const u64 live_end = live_bytes < block_bytes ? start + live_bytes : start + block_bytes;
    const u64 usable_end = live_end < low ? low : live_end > high ? high : live_end;
    if (usable_end > low)
        ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<const void *>(low), usable_end - low);
    if (usable_end < high)
        ASAN_POISON_MEMORY_REGION(reinterpret_cast<const void *>(usable_end), high - usable_end);
#else
    (void)block;
    (void)block_bytes;
    (void)live_bytes;
#endif
}

// A block of block_bytes going back free: every granule wholly inside it poisoned.
inline void poison_block(const void *block, u64 block_bytes)
{
    mark_block(block, block_bytes, 0);
}

// An allocator's own word (an integer or a pointer) inside memory that may be poisoned; unaligned addresses are fine.
template <class T> IRONFERN_NO_ASAN inline T load_unchecked(const void *at)
{
    static_assert(std::is_scalar_v<T>, "one word at a time: a copy of a larger object may go through memcpy");
    using Unaligned [[gnu::aligned(1), gnu::may_alias]] = T;
    return *static_cast<const Unaligned *>(at);
}

template <class T> IRONFERN_NO_ASAN inline void store_unchecked(void *at, T value)
{
    static_assert(std::is_scalar_v<T>, "one word at a time: a copy of a larger object may go through memcpy");
    using Unaligned [[gnu::aligned(1), gnu::may_alias]] = T;
    *static_cast<Unaligned *>(at) = value;
}

} // namespace ironfern::asan
