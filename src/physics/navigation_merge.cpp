#include "physics/navigation_merge.h"

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/log.h"
#include "foundation/min_heap.h"
#include "foundation/murmur_hash.h"
#include "foundation/temp_allocator.h"
#include "physics/navigation_mesh.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

namespace ironfern {

namespace navigation_merge_detail {

// Indices are 16-bit with 0xffff for none, so merged counts must stay below it.
constexpr u32 MERGE_INDEX_LIMIT = 0xffffu;

struct BorderEdge {
    u32 mesh, polygon, slot;
};

struct StitchEdge {
    u32 mesh, polygon, slot;
    Vector3 a, b; // a.x <= b.x
    i32 next;     // the previous entry of the same cell, -1 at the chain's end
};

struct StitchCellKey {
    i32 x, y;
    bool operator==(const StitchCellKey &) const = default;
};

struct StitchCellKeyHash : KeyEquality {
    static u32 hash(const StitchCellKey &key)
    {
        u8 bytes[8];
        for (u32 i = 0; i < 4; ++i) {
            bytes[i] = u8(u32(key.x) >> (8 * i));
            bytes[4 + i] = u8(u32(key.y) >> (8 * i));
        }
        return murmur_hash_32(bytes, 8, 0);
    }
};

struct BuildNode {
    i32 first, second, parent; // -1 when absent
    f32 min_x, min_y, max_x, max_y;
    i32 polygon; // -1 for inner nodes
};

struct MergeCandidate {
    i32 node;
    i32 partner; // -1 for none
    f32 area;
};

// floor for the spatial hash; coordinates too large for a cell index (or not numbers) are pinned, which only costs
// matches that far out.
inline i32 cell_index(f32 v)
{
    const f32 f = std::floor(v);
    if (!(f > -2.0e9f))
        return -2000000000;
    return f < 2.0e9f ? i32(f) : 2000000000;
}

inline f32 distance_squared(const Vector3 &p, const Vector3 &q)
{
    const f32 dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
    return dx * dx + dy * dy + dz * dz;
}

inline Vector3 transform_point(const Vector3 &p, const Matrix4x4 &t)
{
    const f32 *m = t.m;
    return {p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12], p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13],
            p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14]};
}

inline u32 next_slot(const NavigationPolygon &polygon, u32 k)
{
    return k == 5 || polygon.vertices[k + 1] == NAVIGATION_NONE ? 0 : k + 1;
}

void stitch_border_edges(Allocator &scratch, const Array<BorderEdge> &borders, Array<NavigationPolygon> &polygons,
                         const Array<Vector3> &vertices, f32 tolerance)
{
    const f32 t = tolerance;
    const f32 t2 = t * t;
    const f32 inv = 1.0f / (t >= 0.1f ? t + t : 0.2f);
    Array<StitchEdge> stored(scratch);
    HashMap<StitchCellKey, i32, StitchCellKeyHash> cells(scratch);

    for (const BorderEdge &edge : borders) {
        NavigationPolygon &polygon = polygons[edge.polygon];
        Vector3 a = vertices[polygon.vertices[edge.slot]];
        Vector3 b = vertices[polygon.vertices[next_slot(polygon, edge.slot)]];
        if (b.x < a.x)
            std::swap(a, b);
        // An edge nearly along y may sort its end points either way round in the other mesh.
        const u32 tries = (a.x - b.x) * (a.x - b.x) <= t2 ? 2 : 1;
        bool matched = false;
        for (u32 attempt = 0; attempt < tries && !matched; ++attempt) {
            const Vector3 &p = attempt == 0 ? a : b;
            const Vector3 &q = attempt == 0 ? b : a;
            const f32 fx = p.x * inv, fy = p.y * inv;
            i32 cx = cell_index(fx), cy = cell_index(fy);
            // The 2 x 2 block of cells nearest the point covers the whole matching radius.
            if (fx - std::floor(fx) < 0.5f)
                --cx;
            if (fy - std::floor(fy) < 0.5f)
                --cy;
            const StitchCellKey visit[4] = {{cx, cy}, {cx, cy + 1}, {cx + 1, cy}, {cx + 1, cy + 1}};
            for (const StitchCellKey &key : visit) {
                const u32 found = cells.find(key);
                if (found == cells.END)
                    continue;
                for (i32 i = cells.value(found); i >= 0; i = stored[u32(i)].next) {
                    const StitchEdge &f = stored[u32(i)];
                    if (f.mesh == edge.mesh || !(distance_squared(p, f.a) < t2) || !(distance_squared(q, f.b) < t2))
                        continue;
                    polygon.neighbours[edge.slot] = u16(f.polygon);
                    polygons[f.polygon].neighbours[f.slot] = u16(edge.polygon);
                    matched = true;
                    break;
                }
                if (matched)
                    break;
            }
        }
        if (matched)
            continue;
        const StitchCellKey key{cell_index(a.x * inv), cell_index(a.y * inv)};
        const u32 found = cells.find(key);
        const i32 previous = found == cells.END ? -1 : cells.value(found);
        stored.push_back({edge.mesh, edge.polygon, edge.slot, a, b, previous});
        cells.get_or_insert(key) = i32(stored.size() - 1);
    }
}

inline f32 union_area(const BuildNode &a, const BuildNode &b)
{
    return (std::max(a.max_y, b.max_y) - std::min(a.min_y, b.min_y)) *
           (std::max(a.max_x, b.max_x) - std::min(a.min_x, b.min_x));
}

// The parentless node other than node whose union box with it is least, in creation order, a later one only when
// strictly smaller; -1 when there is none. A scan of every node: the tree build uses it only when boxes are not
// finite numbers, where the order of the comparisons decides the answer.
i32 scan_for_partner(const Array<BuildNode> &nodes, i32 node, f32 &out_area)
{
    i32 best = -1;
    f32 best_area = FLT_MAX;
    const BuildNode &n = nodes[u32(node)];
    for (u32 i = 0; i < nodes.size(); ++i) {
        if (i32(i) == node || nodes[i].parent >= 0)
            continue;
        const f32 area = union_area(n, nodes[i]);
        if (best < 0 || area < best_area) {
            best = i32(i);
            best_area = area;
        }
    }
    out_area = best < 0 ? FLT_MAX : best_area;
    return best;
}

// The same answer as scan_for_partner for finite boxes, found in a tree over the parentless nodes. With finite
// areas the scan answers the least (area, node index), so a part of the tree can be passed over when a lower bound
// of the areas in it is above the best so far, or equal with no lower node index. The tree is fixed: a complete
// binary tree whose last level are buckets of slots, the leaves filed into slots in the Morton order of their box
// centres. A new inner node takes its first child's slot and its second child's slot empties, and the bounds on the
// way up are refitted.
//
// Bounds per part: the least max x and y and the greatest min x and y of its nodes. A node's union width with A is
// at least max(A.max_x, least max x) - min(A.min_x, greatest min x), and rounding keeps that order, so the bound
// never exceeds an area it stands for.
class PartnerSearch {
public:
    // leaves: finite boxes (or none).
    PartnerSearch(Allocator &scratch, const Array<BuildNode> &leaves)
        : m_parts(scratch), m_blocks(scratch), m_node_slot(scratch)
    {
        const u32 count = leaves.size();
        m_buckets = 1;
        while (m_buckets * BUCKET < count)
            m_buckets *= 2;
        m_parts.resize(2 * m_buckets - 1);
        m_blocks.resize(m_buckets);
        m_node_slot.resize(2 * count);
        for (Block &block : m_blocks)
            for (u32 k = 0; k < BUCKET; ++k)
                block.min_x[k] = block.min_y[k] = block.max_x[k] = block.max_y[k] = 0.0f, block.node[k] = -1;
        // Morton codes of the centres on a 65536 x 65536 lattice over the leaves' extent (in f64, where the sums of
        // finite coordinates cannot overflow).
        f64 lo_x = DBL_MAX, lo_y = DBL_MAX, hi_x = -DBL_MAX, hi_y = -DBL_MAX;
        for (const BuildNode &n : leaves) {
            lo_x = std::min(lo_x, f64(n.min_x) + n.max_x), hi_x = std::max(hi_x, f64(n.min_x) + n.max_x);
            lo_y = std::min(lo_y, f64(n.min_y) + n.max_y), hi_y = std::max(hi_y, f64(n.min_y) + n.max_y);
        }
        const f64 scale_x = hi_x > lo_x ? 65535.0 / (hi_x - lo_x) : 0.0;
        const f64 scale_y = hi_y > lo_y ? 65535.0 / (hi_y - lo_y) : 0.0;
        Array<u64> order(scratch);
        order.resize(count);
        for (u32 i = 0; i < count; ++i) {
            const BuildNode &n = leaves[i];
            const u32 x = u32((f64(n.min_x) + n.max_x - lo_x) * scale_x);
            const u32 y = u32((f64(n.min_y) + n.max_y - lo_y) * scale_y);
            order[i] = u64(spread_bits(x) | spread_bits(y) << 1) << 32 | i;
        }
        std::sort(order.begin(), order.end());
        for (u32 i = 0; i < count; ++i) {
            const u32 leaf = u32(order[i]);
            const BuildNode &n = leaves[leaf];
            set_slot(i, n, i32(leaf));
            m_node_slot[leaf] = i;
        }
        for (u32 i = m_parts.size(); i-- > 0;)
            refit(i);
    }

    // Starts in the node's own bucket, whose neighbours are the likeliest partners, then climbs towards the root
    // and searches each sibling part on the way, so a good best is known before anything far is looked at.
    //
    // Areas here are finite and not negative, so (area, node) orders as one u64 of the area's bits over the node
    // index: the least key is the scan's answer, and a part is passed over when its key (bound, least node) is
    // above the best key, without a branch per comparison.
    i32 find(i32 node, const BuildNode &a, f32 &out_area) const
    {
        u64 best = NO_KEY;
        const u32 first_bucket = m_buckets - 1;
        u32 at = first_bucket + m_node_slot[u32(node)] / BUCKET;
        scan_bucket(at - first_bucket, node, a, best);
        // Parts waiting, with the key they were pushed with. A complete tree over 16-bit counts is less than 32
        // levels deep.
        u32 stack_part[64];
        u64 stack_key[64];
        while (at > 0) {
            const u32 sibling = (at & 1) ? at + 1 : at - 1;
            at = (at - 1) / 2;
            if (m_parts[sibling].live == 0)
                continue;
            const u64 sibling_key = part_key(a, m_parts[sibling]);
            if (sibling_key > best)
                continue;
            stack_part[0] = sibling;
            stack_key[0] = sibling_key;
            u32 top = 1;
            while (top > 0) {
                --top;
                if (stack_key[top] > best)
                    continue;
                const u32 index = stack_part[top];
                if (index >= first_bucket) {
                    scan_bucket(index - first_bucket, node, a, best);
                    continue;
                }
                const u32 f = 2 * index + 1, s = f + 1;
                const u64 kf = m_parts[f].live ? part_key(a, m_parts[f]) : NO_KEY;
                const u64 ks = m_parts[s].live ? part_key(a, m_parts[s]) : NO_KEY;
                // The nearer part is searched first, so the farther is more often passed over; empty parts never.
                const bool first_nearer = kf <= ks;
                const u64 near_key = first_nearer ? kf : ks, far_key = first_nearer ? ks : kf;
                stack_part[top] = first_nearer ? s : f;
                stack_key[top] = far_key;
                top += far_key <= best;
                stack_part[top] = first_nearer ? f : s;
                stack_key[top] = near_key;
                top += near_key <= best;
            }
        }
        if (best == NO_KEY) {
            out_area = FLT_MAX;
            return -1;
        }
        const u32 bits = u32(best >> 32);
        std::memcpy(&out_area, &bits, 4);
        return i32(u32(best));
    }

    // inner (with box) was just made of first and second.
    void merged(i32 first, i32 second, i32 inner, const BuildNode &box)
    {
        const u32 kept = m_node_slot[u32(first)], emptied = m_node_slot[u32(second)];
        set_slot(kept, box, inner);
        m_node_slot[u32(inner)] = kept;
        m_blocks[emptied / BUCKET].node[emptied % BUCKET] = -1;
        u32 a = m_buckets - 1 + kept / BUCKET, b = m_buckets - 1 + emptied / BUCKET;
        // Buckets are all on the last level, so the two ways up meet; a part that refits to what it held leaves
        // everything above it as it was.
        bool changed_a = refit(a), changed_b = b != a && refit(b);
        while (a > 0 && (changed_a || changed_b)) {
            a = (a - 1) / 2, b = (b - 1) / 2;
            if (a == b) {
                changed_a = refit(a);
                changed_b = false;
            } else {
                changed_a = changed_a && refit(a);
                changed_b = changed_b && refit(b);
            }
        }
    }

private:
    static constexpr u32 BUCKET = 8;

    struct Part {
        f32 least_max_x, least_max_y, most_min_x, most_min_y;
        i32 min_node; // the least node index in the part
        u32 live;     // 1 when the part holds a node, else 0
    };

    // A bucket's slots by field, four lanes to a vector: each slot a parentless node and its box.
    struct Block {
        f32 min_x[BUCKET], min_y[BUCKET], max_x[BUCKET], max_y[BUCKET];
        i32 node[BUCKET]; // -1 when empty
    };

    void set_slot(u32 slot, const BuildNode &box, i32 node)
    {
        Block &block = m_blocks[slot / BUCKET];
        const u32 k = slot % BUCKET;
        block.min_x[k] = box.min_x, block.min_y[k] = box.min_y;
        block.max_x[k] = box.max_x, block.max_y[k] = box.max_y;
        block.node[k] = node;
    }

    static constexpr u64 NO_KEY = ~u64(0);

    // area finite and not negative; adding +0 turns -0 into +0, which compares equal to it.
    static u64 key_of(f32 area, u32 low)
    {
        const f32 canonical = area + 0.0f;
        u32 bits;
        std::memcpy(&bits, &canonical, 4);
        return u64(bits) << 32 | low;
    }

    static u64 part_key(const BuildNode &a, const Part &p) { return key_of(bound(a, p), u32(p.min_node)); }

    // The least key of the bucket's nodes other than node, if below best. Four slots at a time: areas of empty
    // slots and of the node itself become +infinity, above every finite area; then the least node among the slots
    // of the least area.
    void scan_bucket(u32 bucket, i32 node, const BuildNode &a, u64 &best) const
    {
        const Block &block = m_blocks[bucket];
        const __m128 a_min_x = _mm_set1_ps(a.min_x), a_min_y = _mm_set1_ps(a.min_y);
        const __m128 a_max_x = _mm_set1_ps(a.max_x), a_max_y = _mm_set1_ps(a.max_y);
        const __m128 infinity = _mm_set1_ps(INFINITY);
        const __m128i self = _mm_set1_epi32(node);
        constexpr u32 VECTORS = BUCKET / 4;
        __m128 area[VECTORS];
        for (u32 h = 0; h < VECTORS; ++h) {
            const __m128 height = _mm_sub_ps(_mm_max_ps(a_max_y, _mm_loadu_ps(block.max_y + 4 * h)),
                                             _mm_min_ps(a_min_y, _mm_loadu_ps(block.min_y + 4 * h)));
            const __m128 width = _mm_sub_ps(_mm_max_ps(a_max_x, _mm_loadu_ps(block.max_x + 4 * h)),
                                            _mm_min_ps(a_min_x, _mm_loadu_ps(block.min_x + 4 * h)));
            const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block.node + 4 * h));
            const __m128 unused =
                _mm_castsi128_ps(_mm_or_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), q), _mm_cmpeq_epi32(q, self)));
            // + 0 turns -0 into +0, so equal areas have equal bits.
            const __m128 value = _mm_add_ps(_mm_mul_ps(height, width), _mm_setzero_ps());
            area[h] = _mm_or_ps(_mm_and_ps(unused, infinity), _mm_andnot_ps(unused, value));
        }
        __m128 least = area[0];
        for (u32 h = 1; h < VECTORS; ++h)
            least = _mm_min_ps(least, area[h]);
        least = _mm_min_ps(least, _mm_shuffle_ps(least, least, _MM_SHUFFLE(1, 0, 3, 2)));
        least = _mm_min_ps(least, _mm_shuffle_ps(least, least, _MM_SHUFFLE(2, 3, 0, 1)));
        const f32 least_area = _mm_cvtss_f32(least);
        if (!(least_area < INFINITY))
            return;
        u32 mask = 0;
        for (u32 h = 0; h < VECTORS; ++h)
            mask |= u32(_mm_movemask_ps(_mm_cmpeq_ps(area[h], least))) << 4 * h;
        i32 least_node = block.node[__builtin_ctz(mask)];
        for (mask &= mask - 1; mask; mask &= mask - 1)
            least_node = std::min(least_node, block.node[__builtin_ctz(mask)]);
        const u64 key = key_of(least_area, u32(least_node));
        best = key < best ? key : best;
    }

    static u32 spread_bits(u32 v)
    {
        v &= 0xffffu;
        v = (v | v << 8) & 0x00ff00ffu;
        v = (v | v << 4) & 0x0f0f0f0fu;
        v = (v | v << 2) & 0x33333333u;
        return (v | v << 1) & 0x55555555u;
    }

    static f32 bound(const BuildNode &a, const Part &p)
    {
        return (std::max(a.max_y, p.least_max_y) - std::min(a.min_y, p.most_min_y)) *
               (std::max(a.max_x, p.least_max_x) - std::min(a.min_x, p.most_min_x));
    }

    // Answers whether the part changed. Without a branch per slot or child: an empty slot or part counts as
    // the box that changes no least or greatest, and its node -1 as the greatest unsigned index.
    bool refit(u32 index)
    {
        Part p;
        if (index >= m_buckets - 1) {
            const Block &block = m_blocks[index - (m_buckets - 1)];
            const __m128 high = _mm_set1_ps(FLT_MAX), low = _mm_set1_ps(-FLT_MAX);
            __m128 least_max_x = high, least_max_y = high, most_min_x = low, most_min_y = low;
            u32 min_node = ~0u;
            for (u32 h = 0; h < BUCKET / 4; ++h) {
                const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block.node + 4 * h));
                const __m128 empty = _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_setzero_si128(), q));
                const auto pick = [&](const f32 *field, __m128 none) {
                    return _mm_or_ps(_mm_and_ps(empty, none), _mm_andnot_ps(empty, _mm_loadu_ps(field + 4 * h)));
                };
                least_max_x = _mm_min_ps(least_max_x, pick(block.max_x, high));
                least_max_y = _mm_min_ps(least_max_y, pick(block.max_y, high));
                most_min_x = _mm_max_ps(most_min_x, pick(block.min_x, low));
                most_min_y = _mm_max_ps(most_min_y, pick(block.min_y, low));
            }
            for (u32 k = 0; k < BUCKET; ++k)
                min_node = std::min(min_node, u32(block.node[k]));
            p = {horizontal_min(least_max_x), horizontal_min(least_max_y), horizontal_max(most_min_x),
                 horizontal_max(most_min_y),  i32(min_node),                u32(min_node != ~0u)};
        } else {
            const Part &c = m_parts[2 * index + 1], &d = m_parts[2 * index + 2];
            p = {std::min(c.least_max_x, d.least_max_x),
                 std::min(c.least_max_y, d.least_max_y),
                 std::max(c.most_min_x, d.most_min_x),
                 std::max(c.most_min_y, d.most_min_y),
                 i32(std::min(u32(c.min_node), u32(d.min_node))),
                 c.live | d.live};
        }
        const bool changed = std::memcmp(&m_parts[index], &p, sizeof(Part)) != 0;
        m_parts[index] = p;
        return changed;
    }

    static f32 horizontal_min(__m128 v)
    {
        v = _mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
        return _mm_cvtss_f32(_mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1))));
    }

    static f32 horizontal_max(__m128 v)
    {
        v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
        return _mm_cvtss_f32(_mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1))));
    }

    u32 m_buckets = 1;
    Array<Part> m_parts;    // the complete tree: children of i at 2i + 1 and 2i + 2, buckets last
    Array<Block> m_blocks;  // one per bucket
    Array<u32> m_node_slot; // the slot of each parentless node
};

// Finite boxes, and a union box of any two (at most the box around all of them) of finite area: then areas compare
// as numbers and the partner search may pass over parts of the tree.
bool finite_areas(const Array<BuildNode> &leaves)
{
    f32 min_x = FLT_MAX, min_y = FLT_MAX, max_x = -FLT_MAX, max_y = -FLT_MAX;
    for (const BuildNode &n : leaves) {
        if (!(std::isfinite(n.min_x) && std::isfinite(n.min_y) && std::isfinite(n.max_x) && std::isfinite(n.max_y)))
            return false;
        min_x = std::min(min_x, n.min_x);
        min_y = std::min(min_y, n.min_y);
        max_x = std::max(max_x, n.max_x);
        max_y = std::max(max_y, n.max_y);
    }
    return std::isfinite((max_y - min_y) * (max_x - min_x));
}

// A lambda rather than a function pointer, so the heap's comparisons inline.
constexpr auto candidate_area = [](const MergeCandidate &c) { return c.area; };

void heap_push(Array<MergeCandidate> &heap, MergeCandidate candidate)
{
    min_heap_push(heap, candidate, candidate_area);
}

MergeCandidate heap_pop(Array<MergeCandidate> &heap) { return min_heap_pop(heap, candidate_area); }

// Builds the tree over the polygons (at least one) into nodes and answers the root.
//
// A greedy bottom-up build: candidates {node, partner, area} in a min-heap with lazy invalidation. A popped
// candidate whose stored partner is still parentless is merged without searching again: new nodes are unions of
// nodes that were parentless when the partner was found, so none of them can beat it (larger or equal area, later
// index), and the search would answer the same partner.
i32 build_node_tree(Allocator &scratch, const Array<NavigationPolygon> &polygons, const Array<Vector3> &vertices,
                    Array<BuildNode> &nodes)
{
    const u32 count = polygons.size();
    nodes.set_capacity(2 * count - 1);
    for (u32 p = 0; p < count; ++p) {
        const NavigationPolygon &polygon = polygons[p];
        const Vector3 &v0 = vertices[polygon.vertices[0]];
        BuildNode leaf{-1, -1, -1, v0.x, v0.y, v0.x, v0.y, i32(p)};
        for (u32 k = 1; k < 6 && polygon.vertices[k] != NAVIGATION_NONE; ++k) {
            const Vector3 &v = vertices[polygon.vertices[k]];
            leaf.min_x = std::min(leaf.min_x, v.x);
            leaf.min_y = std::min(leaf.min_y, v.y);
            leaf.max_x = std::max(leaf.max_x, v.x);
            leaf.max_y = std::max(leaf.max_y, v.y);
        }
        nodes.push_back(leaf);
    }
    const bool finite = finite_areas(nodes);
    const Array<BuildNode> none(scratch);
    PartnerSearch search(scratch, finite ? nodes : none);
    auto find_partner = [&](i32 node, f32 &area) {
        return finite ? search.find(node, nodes[u32(node)], area) : scan_for_partner(nodes, node, area);
    };
    Array<MergeCandidate> heap(scratch);
    heap.set_capacity(count);
    for (u32 p = 0; p < count; ++p) {
        f32 area;
        const i32 partner = find_partner(i32(p), area);
        heap_push(heap, {i32(p), partner, area});
    }
    // Every parentless node keeps exactly one candidate in the heap, so the build is done when one such node is
    // left; stopping there rather than when the heap runs down also ends builds whose areas overflowed.
    u32 roots = count;
    while (roots > 1) {
        const MergeCandidate c = heap_pop(heap);
        if (nodes[u32(c.node)].parent >= 0)
            continue;
        i32 partner = c.partner;
        if (!finite || partner < 0 || nodes[u32(partner)].parent >= 0) {
            f32 area;
            partner = find_partner(c.node, area);
            if (partner < 0 || partner != c.partner) {
                heap_push(heap, {c.node, partner, area});
                continue;
            }
        }
        const BuildNode &a = nodes[u32(c.node)];
        const BuildNode &b = nodes[u32(partner)];
        const BuildNode inner{c.node,
                              partner,
                              -1,
                              std::min(a.min_x, b.min_x),
                              std::min(a.min_y, b.min_y),
                              std::max(a.max_x, b.max_x),
                              std::max(a.max_y, b.max_y),
                              -1};
        const i32 index = i32(nodes.size());
        nodes.push_back(inner);
        nodes[u32(c.node)].parent = index;
        nodes[u32(partner)].parent = index;
        --roots;
        if (finite)
            search.merged(c.node, partner, index, inner);
        heap_push(heap, {index, -1, (inner.max_y - inner.min_y) * (inner.max_x - inner.min_x)});
    }
    for (u32 i = 0; i < nodes.size(); ++i)
        if (nodes[i].parent < 0)
            return i32(i);
    return 0;
}

// Pre-order records: a leaf links its polygon, an inner node minus the index past its subtree (the escape to the
// end when the subtree reaches it). Iterative, as a greedy tree may be as deep as it has leaves.
void flatten_node_tree(Allocator &scratch, const Array<BuildNode> &nodes, i32 root, NavigationNode *out)
{
    Array<u32> size(scratch);
    size.resize(nodes.size());
    // Children are always made before their parent.
    for (u32 i = 0; i < nodes.size(); ++i)
        size[i] = nodes[i].polygon >= 0 ? 1 : 1 + size[u32(nodes[i].first)] + size[u32(nodes[i].second)];
    const u32 total = size[u32(root)];
    Array<i32> stack(scratch);
    stack.push_back(root);
    u32 cursor = 0;
    while (!stack.empty()) {
        const BuildNode &n = nodes[u32(stack.back())];
        const u32 own = u32(stack.back());
        stack.pop_back();
        NavigationNode &record = out[cursor];
        record = {n.min_x, n.min_y, n.max_x, n.max_y, n.polygon};
        if (n.polygon < 0) {
            const u32 end = cursor + size[own];
            record.link = end >= total ? NAVIGATION_ESCAPE_END : -i32(end);
            stack.push_back(n.second);
            stack.push_back(n.first);
        }
        ++cursor;
    }
}

} // namespace navigation_merge_detail

namespace nmg = navigation_merge_detail;

NavigationMeshData *merge_navigation_meshes(Allocator &out, u32 count, const NavigationMeshData *const data[],
                                            const Matrix4x4 transforms[], f32 tolerance)
{
    u64 polygon_total = 0, vertex_total = 0;
    for (u32 i = 0; i < count; ++i) {
        polygon_total += data[i]->polygon_count;
        vertex_total += data[i]->vertex_count;
    }
    if (polygon_total >= nmg::MERGE_INDEX_LIMIT || vertex_total >= nmg::MERGE_INDEX_LIMIT) {
        log_error("NavigationMesh",
                  format_message("Cannot merge %u navigation meshes: %llu polygons and %llu vertices, at most %u of "
                                 "each fit",
                                 count, static_cast<unsigned long long>(polygon_total),
                                 static_cast<unsigned long long>(vertex_total), nmg::MERGE_INDEX_LIMIT - 1));
        return nullptr;
    }

    TempAllocator scratch;
    Array<NavigationPolygon> polygons(scratch);
    Array<Vector3> vertices(scratch);
    Array<nmg::BorderEdge> borders(scratch);
    polygons.set_capacity(u32(polygon_total));
    vertices.set_capacity(u32(vertex_total));
    for (u32 i = 0; i < count; ++i) {
        const NavigationMeshData &mesh = *data[i];
        const u16 vb = u16(vertices.size()), pb = u16(polygons.size());
        for (u32 v = 0; v < mesh.vertex_count; ++v)
            vertices.push_back(nmg::transform_point(mesh.vertices()[v], transforms[i]));
        for (u32 j = 0; j < mesh.polygon_count; ++j) {
            NavigationPolygon polygon = mesh.polygons()[j];
            // The first unused slot ends the polygon; what a blob holds past it is no vertex and is not copied.
            bool ended = false;
            for (u32 k = 0; k < 6; ++k) {
                ended = ended || polygon.vertices[k] == NAVIGATION_NONE;
                if (ended) {
                    polygon.vertices[k] = NAVIGATION_NONE;
                    polygon.neighbours[k] = NAVIGATION_NONE;
                    continue;
                }
                polygon.vertices[k] = u16(polygon.vertices[k] + vb);
                if (polygon.neighbours[k] != NAVIGATION_NONE)
                    polygon.neighbours[k] = u16(polygon.neighbours[k] + pb);
                else
                    borders.push_back({i, pb + j, k});
            }
            polygons.push_back(polygon);
        }
    }

    nmg::stitch_border_edges(scratch, borders, polygons, vertices, tolerance);

    Array<nmg::BuildNode> nodes(scratch);
    i32 root = -1;
    if (!polygons.empty())
        root = nmg::build_node_tree(scratch, polygons, vertices, nodes);

    const u32 p = polygons.size(), v = vertices.size(), n = nodes.size();
    const u64 bytes = NAVIGATION_HEADER_SIZE + u64(p) * NAVIGATION_POLYGON_SIZE + u64(v) * NAVIGATION_VERTEX_SIZE +
                      u64(n) * NAVIGATION_NODE_SIZE;
    const MemoryBlock block = out.allocate(bytes, 4);
    if (!block.pointer)
        allocation_failed(out, bytes, 4);
    auto *result = static_cast<NavigationMeshData *>(block.pointer);
    result->polygon_count = p;
    result->vertex_count = v;
    result->node_count = n;
    if (p)
        std::memcpy(const_cast<NavigationPolygon *>(result->polygons()), polygons.data(),
                    u64(p) * sizeof(NavigationPolygon));
    if (v)
        std::memcpy(const_cast<Vector3 *>(result->vertices()), vertices.data(), u64(v) * sizeof(Vector3));
    if (n)
        nmg::flatten_node_tree(scratch, nodes, root, const_cast<NavigationNode *>(result->nodes()));
    return result;
}

} // namespace ironfern
