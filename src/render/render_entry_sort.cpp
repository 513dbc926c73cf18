#include "render/render_entry_sort.h"

#include <bit>
#include <cstring>

namespace ironfern {

// A least-significant-digit radix sort (stable by construction) of 16-byte items: only the span of key bits in which
// some keys differ is sorted on, found by one OR/AND pass over the keys. The narrow item carries the fields of its
// entry, the wide one a reference to the entry (the context's index shifted by 32, ORed with the entry's index in it).

namespace {

// Below this many entries an insertion sort costs less than setting up the radix passes.
constexpr u32 SMALL_SORT = 32;
// Digits of up to 11 bits once there are enough entries to pay for 2048 counters a pass, 8 bits below that.
constexpr u32 LONG_DIGIT_BITS = 11;
constexpr u32 SHORT_DIGIT_BITS = 8;
constexpr u32 LONG_DIGITS_FROM = 2048;

struct Span {
    u32 low;      // lowest key bit in which some keys differ
    u32 bits;     // from there to the highest such bit
    u32 ref_shift; // wide items: where the context's index starts in the reference
    u64 varying;  // the bits in which some keys differ
    u64 fixed;    // the bits set in every key: with the span's bits, the whole key
};

// The span (at most 32 bits) and the entry's other fields: the key is put together again from the span and the
// fixed bits, so no pass reads the entries out of order.
struct NarrowKind {
    using Item = RenderEntrySort::NarrowItem;
    static u64 key(const Item &item) { return item.key; }
    static Item make(u64 key, const RenderContextEntry &entry, u64) { return {entry.packet, entry.flags, u32(key)}; }
    static RenderContextEntry entry(const Item &item, const RenderContextEntry *const *, const Span &span)
    {
        return {span.fixed | u64(item.key) << span.low, item.packet, item.flags};
    }
};

// The span and a reference to the entry, which the last pass copies.
struct WideKind {
    using Item = RenderEntrySort::WideItem;
    static u64 key(const Item &item) { return item.key; }
    static Item make(u64 key, const RenderContextEntry &, u64 ref) { return {key, ref}; }
    static RenderContextEntry entry(const Item &item, const RenderContextEntry *const *sources, const Span &span)
    {
        return sources[item.ref >> span.ref_shift][item.ref & ((u64(1) << span.ref_shift) - 1)];
    }
};

// Counts every digit of every key in one pass; P, the number of digits, is a constant so the inner loop unrolls.
template <u32 P>
void count_digits(const u64 *keys, u32 total, u32 low, u64 key_mask, const u32 *shifts, u32 buckets, u32 *counts)
{
    const u64 digit_mask = buckets - 1;
    for (u32 i = 0; i < total; ++i) {
        const u64 key = (keys[i] >> low) & key_mask;
        for (u32 p = 0; p < P; ++p)
            ++counts[p * buckets + ((key >> shifts[p]) & digit_mask)];
    }
}

// Digits of the given width, each starting at the lowest differing bit that the one before does not cover, so a
// stretch of bits that no key differs in gets no digit. Answers their number.
u32 plan_digits(u64 varying, u32 width, u32 *shifts)
{
    u32 n = 0;
    while (varying) {
        const u32 at = u32(std::countr_zero(varying));
        shifts[n++] = at;
        varying = at + width >= 64 ? 0 : varying & ~((u64(1) << (at + width)) - 1);
    }
    return n;
}

template <class Kind>
void radix_sort_into(const RenderContextEntry *const *sources, const u32 *sizes, u32 count, const u64 *keys, u32 total,
                     const Span &span, typename Kind::Item *a, typename Kind::Item *b, Array<u32> &counters,
                     RenderContextEntry *out)
{
    using Item = typename Kind::Item;
    // The fewest digits of the widest width allowed, then the narrowest width that needs no more of them (fewer
    // counters, fewer write streams per pass).
    u32 shifts[64];
    u32 width = total >= LONG_DIGITS_FROM ? LONG_DIGIT_BITS : SHORT_DIGIT_BITS;
    const u64 varying = span.varying >> span.low;
    const u32 passes = plan_digits(varying, width, shifts);
    while (width > 1 && plan_digits(varying, width - 1, shifts) == passes)
        --width;
    plan_digits(varying, width, shifts);
    const u32 buckets = 1u << width;
    const u64 digit_mask = buckets - 1;
    const u64 key_mask = span.bits == 64 ? ~u64(0) : (u64(1) << span.bits) - 1;
    counters.resize(passes * buckets);
    u32 *counts = counters.data();
    std::memset(counts, 0, sizeof(u32) * passes * buckets);
    switch (passes) {
    case 1: count_digits<1>(keys, total, span.low, key_mask, shifts, buckets, counts); break;
    case 2: count_digits<2>(keys, total, span.low, key_mask, shifts, buckets, counts); break;
    case 3: count_digits<3>(keys, total, span.low, key_mask, shifts, buckets, counts); break;
    case 4: count_digits<4>(keys, total, span.low, key_mask, shifts, buckets, counts); break;
    case 5: count_digits<5>(keys, total, span.low, key_mask, shifts, buckets, counts); break;
    case 6: count_digits<6>(keys, total, span.low, key_mask, shifts, buckets, counts); break;
    case 7: count_digits<7>(keys, total, span.low, key_mask, shifts, buckets, counts); break;
    default: count_digits<8>(keys, total, span.low, key_mask, shifts, buckets, counts); break;
    }

    // A digit that every key shares would move nothing; each digit starts at a differing bit, so this is a guard,
    // and digit 0 (at the lowest differing bit) always moves.
    u32 active[8];
    u32 active_count = 0;
    const u64 first_key = (keys[0] >> span.low) & key_mask;
    for (u32 p = 0; p < passes; ++p) {
        u32 *histogram = counts + p * buckets;
        if (histogram[(first_key >> shifts[p]) & digit_mask] == total)
            continue;
        u32 sum = 0;
        for (u32 v = 0; v < buckets; ++v) {
            const u32 n = histogram[v];
            histogram[v] = sum;
            sum += n;
        }
        active[active_count++] = p;
    }

    // The first pass reads the keys and, when it is also the last, moves the entries themselves.
    u32 *histogram = counts;
    if (active_count == 1) {
        u32 at = 0;
        for (u32 c = 0; c < count; ++c) {
            const RenderContextEntry *source = sources[c];
            for (u32 j = 0; j < sizes[c]; ++j, ++at)
                out[histogram[(keys[at] >> span.low) & digit_mask]++] = source[j];
        }
        return;
    }
    u32 at = 0;
    for (u32 c = 0; c < count; ++c) {
        const RenderContextEntry *source = sources[c];
        const u64 context_ref = u64(c) << span.ref_shift;
        for (u32 j = 0; j < sizes[c]; ++j, ++at) {
            const u64 key = (keys[at] >> span.low) & key_mask;
            a[histogram[key & digit_mask]++] = Kind::make(key, source[j], context_ref | j);
        }
    }
    Item *from = a, *to = b;
    for (u32 k = 1; k + 1 < active_count; ++k) {
        histogram = counts + active[k] * buckets;
        const u32 shift = shifts[active[k]];
        for (u32 i = 0; i < total; ++i)
            to[histogram[(Kind::key(from[i]) >> shift) & digit_mask]++] = from[i];
        Item *t = from;
        from = to;
        to = t;
    }
    // The last pass puts each entry where its item would have gone.
    histogram = counts + active[active_count - 1] * buckets;
    const u32 shift = shifts[active[active_count - 1]];
    for (u32 i = 0; i < total; ++i) {
        const Item item = from[i];
        out[histogram[(Kind::key(item) >> shift) & digit_mask]++] = Kind::entry(item, sources, span);
    }
}

// Stable: an entry moves only past greater keys.
void insertion_sort(RenderContextEntry *entries, u32 n)
{
    for (u32 i = 1; i < n; ++i) {
        const RenderContextEntry moving = entries[i];
        u32 j = i;
        while (j > 0 && entries[j - 1].sort_key > moving.sort_key) {
            entries[j] = entries[j - 1];
            --j;
        }
        entries[j] = moving;
    }
}

} // namespace

RenderEntrySort::RenderEntrySort(Allocator &allocator)
    : m_keys(allocator), m_narrow{Array<NarrowItem>(allocator), Array<NarrowItem>(allocator)},
      m_wide{Array<WideItem>(allocator), Array<WideItem>(allocator)}, m_counts(allocator), m_sources(allocator),
      m_sizes(allocator)
{}

void RenderEntrySort::gather_and_sort(RenderContext *const *contexts, u32 count, Array<RenderContextEntry> &out)
{
    m_sources.resize(0);
    m_sizes.resize(0);
    u32 total = 0;
    for (u32 i = 0; i < count; ++i) {
        const Array<RenderContextEntry> &entries = contexts[i]->entries();
        if (entries.empty())
            continue;
        m_sources.push_back(entries.data());
        m_sizes.push_back(entries.size());
        total += entries.size();
    }
    out.resize(0);
    sort_sources(m_sources.data(), m_sizes.data(), m_sources.size(), total, out, true);
}

void RenderEntrySort::sort(Array<RenderContextEntry> &entries)
{
    // The entries are read while the sorted copy is written: the copy goes to an array of its own.
    Array<RenderContextEntry> sorted(entries.allocator());
    const RenderContextEntry *source = entries.data();
    const u32 size = entries.size();
    if (sort_sources(&source, &size, 1, size, sorted, false))
        entries.swap(sorted);
}

bool RenderEntrySort::sort_sources(const RenderContextEntry *const *sources, const u32 *sizes, u32 count, u32 total,
                                   Array<RenderContextEntry> &out, bool copy_if_in_order)
{
    if (total == 0) {
        out.resize(0);
        return copy_if_in_order;
    }
    m_keys.resize(total);
    u64 *keys = m_keys.data();
    u64 all_or = 0, all_and = ~u64(0), previous = 0;
    u32 descents = 0;
    u32 at = 0;
    for (u32 c = 0; c < count; ++c) {
        const RenderContextEntry *source = sources[c];
        for (u32 j = 0; j < sizes[c]; ++j, ++at) {
            const u64 key = source[j].sort_key;
            keys[at] = key;
            all_or |= key;
            all_and &= key;
            descents += key < previous;
            previous = key;
        }
    }
    if (descents == 0 && !copy_if_in_order)
        return false;
    if (descents == 0 || total <= SMALL_SORT) {
        out.resize(total);
        u32 to = 0;
        for (u32 c = 0; c < count; ++c) {
            std::memcpy(static_cast<void *>(out.data() + to), sources[c], u64(sizes[c]) * sizeof(RenderContextEntry));
            to += sizes[c];
        }
        if (descents)
            insertion_sort(out.data(), total);
        return true;
    }

    const u64 varying = all_or ^ all_and;
    Span span;
    span.low = u32(std::countr_zero(varying));
    span.bits = 64 - u32(std::countl_zero(varying)) - span.low;
    span.ref_shift = 32;
    span.fixed = all_and;
    span.varying = varying;
    const bool narrow = span.bits <= 32;
    out.resize(total);
    if (narrow) {
        m_narrow[0].resize(total);
        m_narrow[1].resize(total);
        radix_sort_into<NarrowKind>(sources, sizes, count, keys, total, span, m_narrow[0].data(), m_narrow[1].data(),
                                    m_counts, out.data());
    } else {
        m_wide[0].resize(total);
        m_wide[1].resize(total);
        radix_sort_into<WideKind>(sources, sizes, count, keys, total, span, m_wide[0].data(), m_wide[1].data(),
                                  m_counts, out.data());
    }
    return true;
}

} // namespace ironfern
