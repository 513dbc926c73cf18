#include "render/render_entry_sort.h"

#include <bit>
#include <cstring>
#include <immintrin.h>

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
// The most digits the key pass counts on the way (the previous sort's plan): narrow spans need no more.
constexpr u32 COUNTED_DIGITS = 4;

struct Span {
    u32 low;      // lowest key bit in which some keys differ
    u32 bits;     // from there to the highest such bit
    u32 ref_shift; // wide items: where the context's index starts in the reference
    u64 varying;  // the bits in which some keys differ
    u64 fixed;    // the bits set in every key: with the span's bits, the whole key
};

// The key shifted down by the span's low bit, truncated to 32 bits (the span's bits and some that every key shares),
// and the entry's other fields: the key is put together again from these bits and the fixed ones, so no pass reads
// the entries out of order.
struct NarrowKind {
    using Item = RenderEntrySort::NarrowItem;
    static u64 key(const Item &item) { return item.key; }
    static Item make(u64 key, const RenderContextEntry &entry, u64) { return {entry.packet, entry.flags, u32(key)}; }
    static RenderContextEntry entry(const Item &item, const RenderContextEntry *const *, const Span &span)
    {
        return {span.fixed | u64(item.key) << span.low, item.packet, item.flags};
    }
    // The scatters' time goes on their stores (to lines not yet in the nearest cache): an item goes out in one
    // 16-byte store, an entry in two, where member by member takes two and three.
    static void put(Item *at, u64 key, const RenderContextEntry &entry, u64)
    {
        const u64 packet = reinterpret_cast<uintptr_t>(entry.packet);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(at), _mm_set_epi64x(i64(entry.flags | key << 32), i64(packet)));
    }
    static void put_entry(RenderContextEntry *at, const Item &item, const RenderContextEntry *const *, const Span &span)
    {
        const u64 packet = reinterpret_cast<uintptr_t>(item.packet);
        const u64 key = span.fixed | u64(item.key) << span.low;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(at), _mm_set_epi64x(i64(packet), i64(key)));
        at->flags = item.flags;
    }
};

// The shifted key and a reference to the entry, which the last pass copies.
struct WideKind {
    using Item = RenderEntrySort::WideItem;
    static u64 key(const Item &item) { return item.key; }
    static Item make(u64 key, const RenderContextEntry &, u64 ref) { return {key, ref}; }
    static RenderContextEntry entry(const Item &item, const RenderContextEntry *const *sources, const Span &span)
    {
        return sources[item.ref >> span.ref_shift][item.ref & ((u64(1) << span.ref_shift) - 1)];
    }
    static void put(Item *at, u64 key, const RenderContextEntry &entry, u64 ref) { *at = make(key, entry, ref); }
    static void put_entry(RenderContextEntry *at, const Item &item, const RenderContextEntry *const *sources,
                          const Span &span)
    {
        *at = entry(item, sources, span);
    }
};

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

// The fewest digits of the widest width allowed, then the narrowest width that needs no more of them (fewer
// counters, fewer write streams per pass). Shifts are from bit 0 of the key.
RenderEntrySort::DigitPlan make_plan(const Span &span, u32 total)
{
    u32 shifts[64];
    u32 width = total >= LONG_DIGITS_FROM ? LONG_DIGIT_BITS : SHORT_DIGIT_BITS;
    const u64 varying = span.varying >> span.low;
    const u32 passes = plan_digits(varying, width, shifts);
    while (width > 1 && plan_digits(varying, width - 1, shifts) == passes)
        --width;
    plan_digits(varying, width, shifts);
    // A digit reaching past the span takes only the span's bits: narrow items keep no more of the key.
    const u64 span_mask = span.bits == 64 ? ~u64(0) : (u64(1) << span.bits) - 1;
    RenderEntrySort::DigitPlan plan{};
    plan.width = width;
    plan.passes = passes;
    for (u32 p = 0; p < passes; ++p) {
        plan.shifts[p] = span.low + shifts[p];
        plan.masks[p] = u32(((u64(1) << width) - 1) & (span_mask >> shifts[p]));
    }
    return plan;
}

bool same_plan(const RenderEntrySort::DigitPlan &a, const RenderEntrySort::DigitPlan &b)
{
    if (a.width != b.width || a.passes != b.passes)
        return false;
    for (u32 p = 0; p < a.passes; ++p)
        if (a.shifts[p] != b.shifts[p] || a.masks[p] != b.masks[p])
            return false;
    return true;
}

// One pass over the sources: the keys' OR, AND and descents, and (P > 0) each of the plan's P digits counted.
struct KeyPass {
    u64 all_or = 0;
    u64 all_and = ~u64(0);
    u32 descents = 0;
};

template <u32 P>
KeyPass key_pass(const RenderContextEntry *const *sources, const u32 *sizes, u32 count,
                 const RenderEntrySort::DigitPlan &plan, u32 *counts)
{
    KeyPass pass;
    u64 all_or = 0, all_and = ~u64(0), previous = 0;
    u32 descents = 0;
    const u32 buckets = 1u << plan.width;
    for (u32 c = 0; c < count; ++c) {
        const RenderContextEntry *source = sources[c];
        for (u32 j = 0; j < sizes[c]; ++j) {
            const u64 key = source[j].sort_key;
            all_or |= key;
            all_and &= key;
            descents += key < previous;
            previous = key;
            for (u32 p = 0; p < P; ++p)
                ++counts[p * buckets + ((key >> plan.shifts[p]) & plan.masks[p])];
        }
    }
    pass.all_or = all_or;
    pass.all_and = all_and;
    pass.descents = descents;
    return pass;
}

KeyPass key_pass(const RenderContextEntry *const *sources, const u32 *sizes, u32 count,
                 const RenderEntrySort::DigitPlan &plan, u32 *counts)
{
    switch (plan.passes) {
    case 1: return key_pass<1>(sources, sizes, count, plan, counts);
    case 2: return key_pass<2>(sources, sizes, count, plan, counts);
    case 3: return key_pass<3>(sources, sizes, count, plan, counts);
    case 4: return key_pass<4>(sources, sizes, count, plan, counts);
    default: return key_pass<0>(sources, sizes, count, plan, counts);
    }
}

// Counts every digit of every key in one pass; P, the number of digits, is a constant so the inner loop unrolls.
template <u32 P>
void count_digits(const RenderContextEntry *const *sources, const u32 *sizes, u32 count,
                  const RenderEntrySort::DigitPlan &plan, u32 *counts)
{
    const u32 buckets = 1u << plan.width;
    for (u32 c = 0; c < count; ++c) {
        const RenderContextEntry *source = sources[c];
        for (u32 j = 0; j < sizes[c]; ++j) {
            const u64 key = source[j].sort_key;
            for (u32 p = 0; p < P; ++p)
                ++counts[p * buckets + ((key >> plan.shifts[p]) & plan.masks[p])];
        }
    }
}

void count_digits(const RenderContextEntry *const *sources, const u32 *sizes, u32 count,
                  const RenderEntrySort::DigitPlan &plan, u32 *counts)
{
    switch (plan.passes) {
    case 1: count_digits<1>(sources, sizes, count, plan, counts); break;
    case 2: count_digits<2>(sources, sizes, count, plan, counts); break;
    case 3: count_digits<3>(sources, sizes, count, plan, counts); break;
    case 4: count_digits<4>(sources, sizes, count, plan, counts); break;
    case 5: count_digits<5>(sources, sizes, count, plan, counts); break;
    case 6: count_digits<6>(sources, sizes, count, plan, counts); break;
    case 7: count_digits<7>(sources, sizes, count, plan, counts); break;
    default: count_digits<8>(sources, sizes, count, plan, counts); break;
    }
}

// Sorts on the plan's digits, whose counts are given.
template <class Kind>
void radix_sort_into(const RenderContextEntry *const *sources, const u32 *sizes, u32 count, u32 total, const Span &span,
                     const RenderEntrySort::DigitPlan &plan, u32 *counts, typename Kind::Item *a,
                     typename Kind::Item *b, RenderContextEntry *out)
{
    using Item = typename Kind::Item;
    const u32 buckets = 1u << plan.width;
    const u32 low = span.low;

    // A digit that every key shares would move nothing; each digit starts at a differing bit, so this is a guard,
    // and digit 0 (at the lowest differing bit) always moves.
    u32 active[8];
    u32 active_count = 0;
    u32 first = 0;
    while (sizes[first] == 0)
        ++first;
    const u64 first_key = sources[first][0].sort_key;
    for (u32 p = 0; p < plan.passes; ++p) {
        u32 *histogram = counts + p * buckets;
        if (histogram[(first_key >> plan.shifts[p]) & plan.masks[p]] == total)
            continue;
        u32 sum = 0;
        for (u32 v = 0; v < buckets; ++v) {
            const u32 n = histogram[v];
            histogram[v] = sum;
            sum += n;
        }
        active[active_count++] = p;
    }

    // The first pass reads the entries and, when it is also the last, moves them whole.
    u32 *histogram = counts;
    u64 digit_mask = plan.masks[0];
    if (active_count == 1) {
        for (u32 c = 0; c < count; ++c) {
            const RenderContextEntry *source = sources[c];
            for (u32 j = 0; j < sizes[c]; ++j)
                out[histogram[(source[j].sort_key >> low) & digit_mask]++] = source[j];
        }
        return;
    }
    for (u32 c = 0; c < count; ++c) {
        const RenderContextEntry *source = sources[c];
        const u64 context_ref = u64(c) << span.ref_shift;
        for (u32 j = 0; j < sizes[c]; ++j) {
            const u64 key = source[j].sort_key >> low;
            Kind::put(a + histogram[key & digit_mask]++, key, source[j], context_ref | j);
        }
    }
    Item *from = a, *to = b;
    for (u32 k = 1; k + 1 < active_count; ++k) {
        histogram = counts + active[k] * buckets;
        const u32 shift = plan.shifts[active[k]] - low;
        digit_mask = plan.masks[active[k]];
        for (u32 i = 0; i < total; ++i)
            to[histogram[(Kind::key(from[i]) >> shift) & digit_mask]++] = from[i];
        Item *t = from;
        from = to;
        to = t;
    }
    // The last pass puts each entry where its item would have gone.
    histogram = counts + active[active_count - 1] * buckets;
    const u32 shift = plan.shifts[active[active_count - 1]] - low;
    digit_mask = plan.masks[active[active_count - 1]];
    for (u32 i = 0; i < total; ++i) {
        const Item item = from[i];
        Kind::put_entry(out + histogram[(Kind::key(item) >> shift) & digit_mask]++, item, sources, span);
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
    : m_narrow{Array<NarrowItem>(allocator), Array<NarrowItem>(allocator)},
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
    // Sorts of one device's frames mostly differ in the same key bits: the key pass counts the digits of the last
    // plan on the way, and the counts serve when the keys give that plan again.
    const bool guess = total > SMALL_SORT && m_plan.passes > 0 && m_plan.passes <= COUNTED_DIGITS;
    const DigitPlan guessed = guess ? m_plan : DigitPlan{};
    if (guess) {
        const u32 counters = guessed.passes << guessed.width;
        m_counts.resize(counters);
        std::memset(m_counts.data(), 0, sizeof(u32) * counters);
    }
    const KeyPass keys = key_pass(sources, sizes, count, guessed, m_counts.data());
    if (keys.descents == 0 && !copy_if_in_order)
        return false;
    if (keys.descents == 0 || total <= SMALL_SORT) {
        out.resize(total);
        u32 to = 0;
        for (u32 c = 0; c < count; ++c) {
            std::memcpy(static_cast<void *>(out.data() + to), sources[c], u64(sizes[c]) * sizeof(RenderContextEntry));
            to += sizes[c];
        }
        if (keys.descents)
            insertion_sort(out.data(), total);
        return true;
    }

    const u64 varying = keys.all_or ^ keys.all_and;
    Span span;
    span.low = u32(std::countr_zero(varying));
    span.bits = 64 - u32(std::countl_zero(varying)) - span.low;
    span.ref_shift = 32;
    span.fixed = keys.all_and;
    span.varying = varying;
    const DigitPlan plan = make_plan(span, total);
    m_plan = plan;
    if (!guess || !same_plan(plan, guessed)) {
        const u32 counters = plan.passes << plan.width;
        m_counts.resize(counters);
        std::memset(m_counts.data(), 0, sizeof(u32) * counters);
        count_digits(sources, sizes, count, plan, m_counts.data());
    }
    out.resize(total);
    if (span.bits <= 32) {
        m_narrow[0].resize(total);
        m_narrow[1].resize(total);
        radix_sort_into<NarrowKind>(sources, sizes, count, total, span, plan, m_counts.data(), m_narrow[0].data(),
                                    m_narrow[1].data(), out.data());
    } else {
        m_wide[0].resize(total);
        m_wide[1].resize(total);
        radix_sort_into<WideKind>(sources, sizes, count, total, span, plan, m_counts.data(), m_wide[0].data(),
                                  m_wide[1].data(), out.data());
    }
    return true;
}

} // namespace ironfern
