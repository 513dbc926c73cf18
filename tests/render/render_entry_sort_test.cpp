/*
 * Compares the render entry sort with std::stable_sort over many key shapes. A case describes
 * which key bits vary, which are fixed, the initial order and how many contexts share the entries.
 * From it a test makes entries, spreads them over contexts in runs, gathers and sorts them, and
 * checks the result entry by entry. One sorter lives through a whole table, so the order of the
 * rows matters: each sort starts with whatever state the previous one left behind.
 */
#include "render/render_entry_sort.h"

#include "foundation/memory.h"
#include "render/render_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace ironfern {
namespace render_entry_sort_test {

// Arrangement of the finished keys before they are handed to the sort. It is applied after the
// entries got their identities, so flags need not match positions in the input.
enum class Order { random, ascending, descending };

struct Case {
    const char *name;
    u32 n;
    u64 mask; // random bits of each key
    // These are or-ed in last, so a bit that is also in mask stays constant. With a mask of DEPTH
    // << 1 and KEEP as fixed bits, bit 19 is always set and bits 4 to 18 are left to vary.
    u64 fixed; // bits set in every key
    Order order;
    // Number of runs the entries are split into. It must be from 1 to 4, since the tests have four
    // contexts to receive runs.
    u32 contexts;
};

// The same case and seed give the same entries, so a failure can be repeated. The index sits above
// the low byte of flags: entry 5 gets 0x520. The packet pointers are only identities and point at
// nothing.
std::vector<RenderContextEntry> make_entries(const Case &c, u32 seed)
{
    std::mt19937_64 random(seed);
    std::vector<RenderContextEntry> entries(c.n);
    for (u32 i = 0; i < c.n; ++i) {
        // The packet and the flags name the entry, so a test sees which of two equal keys came first.
        entries[i] = {(random() & c.mask) | c.fixed, reinterpret_cast<RenderPacket *>(uintptr_t(i + 1) * 16),
                      0x20u | i << 8};
    }
    const auto by_key = [](const RenderContextEntry &x, const RenderContextEntry &y) { return x.sort_key < y.sort_key; };
    if (c.order == Order::ascending)
        std::stable_sort(entries.begin(), entries.end(), by_key);
    // Sorting through reverse iterators puts the largest key first while equal keys keep their
    // original forward order. Reversing an ascending result would flip the order of equal keys.
    if (c.order == Order::descending)
        std::stable_sort(entries.rbegin(), entries.rend(), by_key);
    return entries;
}

// The ASSERT macros return from this helper alone, so a mismatch fails the test but the caller
// goes on to the next case and to its cleanup. The size is compared first because the loop indexes
// expected by the size of out.
void expect_same(const Array<RenderContextEntry> &out, const std::vector<RenderContextEntry> &expected, const Case &c,
                 const char *how)
{
    ASSERT_EQ(out.size(), expected.size()) << c.name << " " << how;
    for (u32 i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i].sort_key, expected[i].sort_key) << c.name << " " << how << " at " << i;
        ASSERT_EQ(out[i].packet, expected[i].packet) << c.name << " " << how << " at " << i;
        ASSERT_EQ(out[i].flags, expected[i].flags) << c.name << " " << how << " at " << i;
    }
}

// One sorter for every case, as a device keeps one from frame to frame: scratch left by a larger sort, or by one of
// the other item layout, must not leak into the next.
TEST(RenderEntrySort, GatheredAndInPlaceSortsEqualStableSortByKey)
{
    // Sizes fall on both sides of the insertion sort, and the masks move the varying bits around.
    // A mask of 0x1ffffffff shifted by 4 varies bits 4 to 36, a span of 33, while bits 7 and 38
    // alone already span 32 with nothing varying between them.
    const Case cases[] = {
        {"no entries", 0, ~0ull, 0, Order::random, 1},
        {"one entry", 1, ~0ull, 0, Order::random, 1},
        {"two in order", 2, 0, 5, Order::random, 1},
        {"two reversed", 2, 0xff, 0, Order::descending, 2},
        {"few, insertion sorted", 31, 0x7, 1ull << 40, Order::random, 3},
        {"just past the insertion sort", 33, 0x3f0, 0, Order::random, 1},
        {"all keys equal", 3000, 0, 0x8000000000000001ull, Order::random, 2},
        {"only the top byte differs", 5000, 0xffull << 56, 0x1234, Order::random, 1},
        {"only the bottom byte differs, one pass", 5000, 0xff, 1ull << 63, Order::random, 2},
        {"only the top bit differs", 3000, 1ull << 63, 7, Order::random, 1},
        {"depth bits as contexts record them", 10000, 0xffffull << 3, 1ull << 40 | 1ull << 19 | 1, Order::random, 1},
        {"few distinct keys: stability", 5000, 0x3ull << 20, 0, Order::random, 4},
        {"span of 32 bits, middle digit the same in every key", 5000, 1ull << 7 | 1ull << 38, 0, Order::random, 1},
        {"span of 33 bits", 5000, 0x1ffffffffull << 4, 0, Order::random, 2},
        {"layer and depth bits with a gap between", 6000, 0x1ffull << 55 | 0xffffull << 3, 0, Order::random, 3},
        {"all 64 bits, few entries: 8-bit digits", 1000, ~0ull, 0, Order::random, 1},
        {"all 64 bits", 20000, ~0ull, 0, Order::random, 2},
        {"already sorted", 5000, 0xfffffull, 0, Order::ascending, 3},
        {"reverse sorted", 5000, 0xfffffull << 30, 0, Order::descending, 1},
        {"reverse sorted, wide", 5000, ~0ull, 0, Order::descending, 2},
    };
    RenderEntrySort sorter(*default_allocator());
    std::vector<RenderContext *> contexts;
    for (u32 i = 0; i < 6; ++i)
        contexts.push_back(new RenderContext(*default_allocator()));
    u32 seed = 1;
    for (const Case &c : cases) {
        std::vector<RenderContextEntry> entries = make_entries(c, seed++);
        // The entries go to the contexts in runs, with an empty context first and one between the first two runs.
        const u32 run_context[] = {1, 3, 4, 5};
        for (RenderContext *context : contexts)
            context->entries().clear();
        // The run index never falls as i grows, so reading the contexts in order gives back the
        // original sequence. With 31 entries in 3 runs, i = 10 gives 30 / 31 = 0 and i = 11 gives
        // 33 / 31 = 1, for runs of 11, 10 and 10. With no entries the loop body, and so the
        // division, is not reached.
        for (u32 i = 0; i < c.n; ++i)
            contexts[run_context[u64(i) * c.contexts / c.n]]->entries().push_back(entries[i]);
        std::vector<RenderContextEntry> expected = entries;
        // Because the runs preserve the order of entries, a stable sort of the undivided list is
        // exactly what the gathered result must equal.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const RenderContextEntry &x, const RenderContextEntry &y) { return x.sort_key < y.sort_key; });

        Array<RenderContextEntry> out(*default_allocator());
        out.push_back({1, nullptr, 0}); // gathering empties the array first
        sorter.gather_and_sort(contexts.data(), u32(contexts.size()), out);
        expect_same(out, expected, c, "gathered");

        // Starts again from the unsorted entries, so the in-place sort is tested on its own and
        // not on the output of the gathered one.
        Array<RenderContextEntry> in_place(*default_allocator());
        for (const RenderContextEntry &e : entries)
            in_place.push_back(e);
        RenderDevice::radix_sort(in_place);
        expect_same(in_place, expected, c, "in place");
    }
    // The contexts are owned by raw pointers and must be deleted by hand. The sorter is not used
    // after this point.
    for (RenderContext *context : contexts)
        delete context;
}

// A sorter counts the digits of its last sort while it reads the keys; those counts may serve only when the new keys
// ask for exactly the same digits. Each row is sorted after the one above it on the same sorter.
TEST(RenderEntrySort, EachSortOfARunEqualsStableSortWhateverTheSortBeforeIt)
{
    // Bits 3 to 18, the part of the key that varies in most of these steps.
    constexpr u64 DEPTH = 0xffffull << 3;
    // Bits 0, 19 and 40, set in every key and lying outside DEPTH, so they must not affect the
    // order.
    constexpr u64 KEEP = 1ull << 40 | 1ull << 19 | 1;
    // The order of rows is part of the test: repeated masks let counts be reused, and the changed
    // ones in between must prevent it. DEPTH >> 1 & DEPTH is bits 3 to 17, so bit 18 turns from
    // varying into constant. Inserting or moving a row changes what the next one checks.
    const Case steps[] = {
        {"depth bits, first sort", 10000, DEPTH, KEEP, Order::random, 1},
        {"depth bits again, other keys", 10000, DEPTH, KEEP, Order::random, 3},
        {"depth bits again, in order", 10000, DEPTH, KEEP, Order::ascending, 2},
        {"depth bits again, reversed", 10000, DEPTH, KEEP, Order::descending, 4},
        {"one depth bit fewer, the bit above set in every key", 10000, DEPTH >> 1 & DEPTH, KEEP | 1ull << 18,
         Order::random, 2},
        {"same again", 8000, DEPTH >> 1 & DEPTH, KEEP | 1ull << 18, Order::random, 1},
        {"depth bits, fewer entries", 1500, DEPTH, KEEP, Order::random, 2},
        {"32-bit span, bits above it set in every key", 5000, 0xffffffffull << 4, 3ull << 36, Order::random, 1},
        {"same again, other keys", 5000, 0xffffffffull << 4, 3ull << 36, Order::random, 3},
        {"only the low depth byte differs", 5000, 0xffull << 3, KEEP, Order::random, 1},
        {"depth bits, shifted up one", 10000, DEPTH << 1, KEEP, Order::random, 2},
        {"all 64 bits", 5000, ~0ull, 0, Order::random, 2},
        {"depth bits after a wide sort", 10000, DEPTH, KEEP, Order::random, 1},
        {"few entries: insertion sort", 20, DEPTH, KEEP, Order::random, 2},
        {"depth bits after the insertion sort", 10000, DEPTH, KEEP, Order::random, 4},
    };
    RenderEntrySort sorter(*default_allocator());
    std::vector<RenderContext *> contexts;
    for (u32 i = 0; i < 4; ++i)
        contexts.push_back(new RenderContext(*default_allocator()));
    u32 seed = 100;
    for (const Case &c : steps) {
        // The seed moves on with every step, so rows with identical masks still sort different
        // keys and counts kept from earlier keys would show up as a wrong order.
        std::vector<RenderContextEntry> entries = make_entries(c, seed++);
        for (RenderContext *context : contexts)
            context->entries().clear();
        // Runs go straight to contexts 0 to 3. A step with fewer runs leaves the later contexts
        // empty, and the clearing above keeps entries of the previous step out of them.
        for (u32 i = 0; i < c.n; ++i)
            contexts[u64(i) * c.contexts / c.n]->entries().push_back(entries[i]);
        std::vector<RenderContextEntry> expected = entries;
        std::stable_sort(
            expected.begin(), expected.end(),
            [](const RenderContextEntry &x, const RenderContextEntry &y) { return x.sort_key < y.sort_key; });
        Array<RenderContextEntry> out(*default_allocator());
        sorter.gather_and_sort(contexts.data(), u32(contexts.size()), out);
        expect_same(out, expected, c, "gathered");
    }
    for (RenderContext *context : contexts)
        delete context;
}

} // namespace render_entry_sort_test
} // namespace ironfern
