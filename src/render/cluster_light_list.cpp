/*
 * Keeps, for each block of clusters, a list of lights with a 64-bit mask of the clusters each one
 * reaches, and flattens several such lists into one index array with a two-word entry per cluster.
 * reset has to come before a frame's lights are added, and pack_cluster_lists after them. Packing
 * goes block by block: transpose_slots turns the masks sideways, so that each cluster's references
 * can be read from one row of bits instead of testing every light's mask.
 */
#include "render/cluster_light_list.h"

#include <emmintrin.h>

#include <bit>
#include <cstring>

namespace ironfern {

// The arrays only grow. Clearing the counts is enough, because a block's lights and masks are read
// only up to its count. memset takes the number of blocks as its number of bytes, so it covers
// them all only while a count is one byte.
void ClusterLightList::reset(u32 blocks)
{
    if (counts.size() < blocks) {
        lights.resize(blocks * CLUSTER_BLOCK_SLOTS);
        masks.resize(blocks * CLUSTER_BLOCK_SLOTS);
        counts.resize(blocks);
    }
    std::memset(counts.data(), 0, blocks);
}

ClusterBlockSlots::ClusterBlockSlots(Allocator &allocator, u32 blocks) : slot(allocator), touched(allocator)
{
    slot.resize(blocks);
    std::memset(slot.data(), CLUSTER_NO_SLOT, blocks);
    touched.set_capacity(blocks < 64 ? blocks : 64);
}

// Restores just the blocks in touched, so the cost follows the light's reach and not the grid's
// size. A block given a slot but not listed there would carry that slot over to the next light.
void ClusterBlockSlots::end_light()
{
    for (u32 block : touched)
        slot[block] = CLUSTER_NO_SLOT;
    touched.clear();
}

namespace cluster_light_list_detail {

// Clusters in a block, one mask bit each. transpose_slots fills rows 0 to 63, so this must not be
// less than 64.
constexpr u32 BLOCK_BITS = CLUSTER_BLOCK_COLUMNS * CLUSTER_BLOCK_ROWS;
// Slots per 64-bit word of a transposed row, and such words a row needs for a full block list.
constexpr u32 ROW_WORDS = (CLUSTER_BLOCK_SLOTS + 63) / 64;

// One list's slots of one block turned sideways: for each cluster bit, one bit per slot (slot j at bit j % 64 of
// word j / 64), so that a cluster's references are read off in slot order from its own row. Kept as 16-bit parts
// (the SSE2 mask extraction gives 16 slots at a time), read back a 64-bit word at a time.
struct TransposedSlots {
    u16 parts[ROW_WORDS][BLOCK_BITS][4];
    u16 references[ROW_WORDS * 64];
    // Words in use per row for the current block; parts beyond them hold leftovers of earlier
    // blocks and must not be read.
    u32 words;

    // Part 0 lands in the low 16 bits because x86 is little-endian, which puts slot j at bit j %
    // 64.
    u64 word(u32 w, u32 bit) const
    {
        u64 v;
        std::memcpy(&v, parts[w][bit], sizeof v);
        return v;
    }
};

void transpose_slots(const ClusterLightList &list, u32 block, TransposedSlots &out)
{
    const u32 count = list.count(block);
    const u64 *masks = list.masks.data() + block * CLUSTER_BLOCK_SLOTS;
    const i16 *lights = list.lights.data() + block * CLUSTER_BLOCK_SLOTS;
    out.words = (count + 63) / 64;
    // Whole words are cleared since the last may be filled in part: 70 slots use 2 words, but the
    // loop below writes only part 0 of the second.
    std::memset(out.parts, 0, out.words * sizeof out.parts[0]);
    // Light 5 is stored as 20. The product is cut to 16 bits, so it is exact only for light
    // indices below 16384.
    for (u32 j = 0; j < count; ++j)
        out.references[j] = u16(u32(u16(lights[j])) * 4);
    for (u32 first = 0; first < count; first += 16) {
        // The zero fill stands in for missing slots of a last, short group: with 20 slots the
        // second round copies 4 masks, and the other 12 add no bits.
        u64 m[16] = {};
        std::memcpy(m, masks + first, (count - first < 16 ? count - first : 16) * sizeof(u64));
        // Byte k of slot first + s into byte s of v[k]: pair the bytes of two slots, then an 8 × 8 transpose of
        // those 16-bit pairs.
        __m128i t[8], a[8], b[8], v[8];
        for (u32 i = 0; i < 8; ++i) {
            const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m + 2 * i));
            t[i] = _mm_unpacklo_epi8(r, _mm_srli_si128(r, 8));
        }
        for (u32 i = 0; i < 4; ++i) {
            a[2 * i] = _mm_unpacklo_epi16(t[2 * i], t[2 * i + 1]);
            a[2 * i + 1] = _mm_unpackhi_epi16(t[2 * i], t[2 * i + 1]);
        }
        for (u32 i = 0; i < 2; ++i) {
            b[4 * i] = _mm_unpacklo_epi32(a[4 * i], a[4 * i + 2]);
            b[4 * i + 1] = _mm_unpackhi_epi32(a[4 * i], a[4 * i + 2]);
            b[4 * i + 2] = _mm_unpacklo_epi32(a[4 * i + 1], a[4 * i + 3]);
            b[4 * i + 3] = _mm_unpackhi_epi32(a[4 * i + 1], a[4 * i + 3]);
        }
        for (u32 i = 0; i < 4; ++i) {
            v[2 * i] = _mm_unpacklo_epi64(b[i], b[i + 4]);
            v[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[i + 4]);
        }
        // Slots 80 to 95, for example, go to word 1, part 1.
        const u32 w = first / 64, part = first / 16 % 4;
        for (u32 k = 0; k < 8; ++k) {
            __m128i x = v[k];
            // movemask collects the top bit of each byte, so bit 7 comes out first. Adding x to
            // itself shifts each byte left by one, bringing up the next lower bit; SSE2 has no
            // byte shift.
            for (u32 i = 8; i-- > 0;) {
                out.parts[w][8 * k + i][part] = u16(_mm_movemask_epi8(x));
                x = _mm_add_epi8(x, x);
            }
        }
    }
}

} // namespace cluster_light_list_detail

// Either output may be null: without light_index the references are counted under the same limit
// but not written, and without cluster_data no entries are stored.
ClusterPackResult pack_cluster_lists(const ClusterLightList *const (&lists)[CLUSTER_LIST_COUNT], u32 columns, u32 rows,
                                     u32 slices, u32 *cluster_data, u16 *light_index, u32 capacity)
{
    using namespace cluster_light_list_detail;
    // Where each list's count goes in a cluster_data entry: word (shift / 32), bit (shift % 32).
    constexpr u32 COUNT_SHIFT[CLUSTER_LIST_COUNT] = {32, 40, 48, 56, 24, 16};
    // Every list must have been reset for at least this many blocks, as each is asked for its
    // count in all of them.
    const ClusterBlockCounts blocks = ClusterBlockCounts::of(columns, rows, slices);
    const u32 limit = capacity < CLUSTER_MAX_REFERENCES ? capacity : CLUSTER_MAX_REFERENCES;
    u32 t = 0;
    bool capped = false;
    TransposedSlots sideways[CLUSTER_LIST_COUNT];
    for (u32 s = 0; s < slices; ++s)
        for (u32 br = 0; br < blocks.block_rows; ++br)
            for (u32 bc = 0; bc < blocks.block_columns; ++bc) {
                const u32 b = bc + blocks.block_columns * (br + blocks.block_rows * s);
                u32 active[CLUSTER_LIST_COUNT];
                u32 active_count = 0;
                for (u32 l = 0; l < CLUSTER_LIST_COUNT; ++l)
                    if (lists[l]->count(b)) {
                        // Only lists with lights in this block are transposed; the other elements
                        // of sideways are stale and are skipped through active.
                        active[active_count++] = l;
                        transpose_slots(*lists[l], b, sideways[l]);
                    }
                const u32 x0 = bc * CLUSTER_BLOCK_COLUMNS, y0 = br * CLUSTER_BLOCK_ROWS;
                // Blocks at the right and bottom edges may be partial, and their mask bits outside
                // the grid are never visited.
                const u32 width = columns - x0 < CLUSTER_BLOCK_COLUMNS ? columns - x0 : CLUSTER_BLOCK_COLUMNS;
                const u32 height = rows - y0 < CLUSTER_BLOCK_ROWS ? rows - y0 : CLUSTER_BLOCK_ROWS;
                for (u32 by = 0; by < height; ++by) {
                    // Entries lie in row order over the whole slice, while references are appended
                    // block by block, so a cluster's start cannot be inferred from its neighbour's
                    // entry.
                    u32 *out = cluster_data ? cluster_data + 2 * (x0 + columns * (y0 + by) + columns * rows * s)
                                            : nullptr;
                    for (u32 bx = 0; bx < width; ++bx) {
                        const u32 bit = by * CLUSTER_BLOCK_COLUMNS + bx;
                        // The start goes in the low bits and must stay below 65536, or it would
                        // run into the count at bit 16.
                        u64 entry = t;
                        for (u32 a = 0; a < active_count; ++a) {
                            const u32 l = active[a];
                            const TransposedSlots &list = sideways[l];
                            const u32 start = t;
                            for (u32 w = 0; w < list.words; ++w) {
                                u64 m = list.word(w, bit);
                                const u16 *references = list.references + 64 * w;
                                // A word holds at most 64 references, and t never exceeds limit,
                                // so the subtraction cannot wrap.
                                if (light_index && limit - t >= 64) {
                                    // Room for the whole word: no test per reference.
                                    for (; m; m &= m - 1)
                                        light_index[t++] = references[std::countr_zero(m)];
                                    continue;
                                }
                                for (; m; m &= m - 1) {
                                    // capped is set only when a reference is dropped, not when the
                                    // array is exactly full. The walk goes on, so the remaining
                                    // clusters still get entries, with zero counts.
                                    if (t == limit) {
                                        capped = true;
                                        break;
                                    }
                                    if (light_index)
                                        light_index[t] = references[std::countr_zero(m)];
                                    ++t;
                                }
                            }
                            // Each count has eight bits and must not pass 255. Three references
                            // from list 0 put 3 in the low byte of the second word; two from list
                            // 4 put 2 in the top byte of the first.
                            entry |= u64(t - start) << COUNT_SHIFT[l];
                        }
                        if (out) {
                            out[2 * bx] = u32(entry);
                            out[2 * bx + 1] = u32(entry >> 32);
                        }
                    }
                }
            }
    return {t, capped};
}

} // namespace ironfern
