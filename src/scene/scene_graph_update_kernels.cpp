#include "scene/scene_graph_update_kernels.h"

#include "foundation/assert.h"
#include "scene/matrix_product.h"
#include "scene/pose_placement.h"

namespace ironfern {

namespace {

inline bool bit_set(const u32 *words, u32 bit)
{
    return (words[bit >> 5] >> (bit & 31)) & 1u;
}

inline void mark(u32 *words, u32 bit)
{
    words[bit >> 5] |= 1u << (bit & 31);
}

using scene_graph_sweep_detail::parent_precedes;

bool dirty_bits_fit(const BitArray &dirty, u32 node_count)
{
    const bool fit = dirty.bit_count() >= BitArray::bits_for_nodes(node_count);
    IRONFERN_ASSERT(fit, "Unit", "scene-graph dirty bits smaller than the graph");
    return fit;
}

void finish(u32 node_count, BitArray &dirty, BitArray *changed)
{
    if (changed)
        changed->merge(dirty, node_count + 1);
    dirty.clear_all();
}

// Nodes fetched ahead of the sweep. A graph's arrays are too short for the hardware prefetcher to learn them before
// the sweep is done (16-node graphs) or cross a page every 64 nodes, where it starts again; over a set of graphs
// larger than the caches the sweep then waits on one node's lines at a time. 16 nodes cover the memory latency of
// about as many nodes' products; within the caches the fetches cost a few instructions a node.
constexpr u32 FETCH_AHEAD = 16;

inline void prefetch_node(const LocalTransform *locals, const u32 *links, const Matrix4x4 *worlds, u32 i)
{
    __builtin_prefetch(&locals[i]);
    __builtin_prefetch(&worlds[i], 1);
    // Sixteen links to a line.
    if ((i & 15) == 0)
        __builtin_prefetch(&links[i]);
}

// The dirty-driven sweep; LINKED decides whether kind-2 nodes follow the parent graph or are skipped. The word that
// holds the current node's bit stays in a register and is stored when the sweep moves past it, so marking a node
// costs no store and reload; a parent's bit is read from that register when it lies in the same word.
template <bool LINKED>
void update_dirty(u32 node_count, const LocalTransform *locals, const u32 *links, Matrix4x4 *worlds, BitArray &dirty,
                  BitArray *changed, const Matrix4x4 *parent_worlds)
{
    if (node_count == 0 || !dirty_bits_fit(dirty, node_count))
        return;
    // Read only at the end, when the merge would otherwise wait for it.
    if (changed)
        __builtin_prefetch(changed);
    // Not unrolled: the unrolled form of this loop made the sweep of 16-node graphs beyond the caches half as fast.
    const u32 lead = node_count < FETCH_AHEAD ? node_count : FETCH_AHEAD;
#pragma GCC unroll 1
    for (u32 k = 0; k < lead; ++k)
        prefetch_node(locals, links, worlds, k);
    const u32 fetch_end = node_count - lead;
    u32 *bits = dirty.words();
    u32 word_index = 0;
    u32 word = bits[0];
    bool any = false;
    for (u32 i = 0; i < node_count; ++i) {
        if (i < fetch_end)
            prefetch_node(locals, links, worlds, i + FETCH_AHEAD);
        const u32 bit = i + 1;
        if ((bit >> 5) != word_index) {
            bits[word_index] = word;
            word_index = bit >> 5;
            word = bits[word_index];
        }
        const u32 mask = 1u << (bit & 31);
        const u32 link = links[i];
        const u32 kind = link_kind(link);
        const u32 p = link_parent(link);
        if (kind == LINK_LINKED) {
            if (!LINKED || !parent_worlds)
                continue;
            word |= mask;
            any = true;
            place_under(locals[i], parent_worlds[p], worlds[i]);
            continue;
        }
        bool recompute = (word & mask) != 0;
        const bool under_parent = kind == LINK_PARENT && parent_precedes(p, i);
        if (under_parent) {
            const u32 parent_bit = p + 1;
            const u32 parent_word = (parent_bit >> 5) == word_index ? word : bits[parent_bit >> 5];
            recompute |= (parent_word >> (parent_bit & 31)) & 1u;
        }
        if (!recompute)
            continue;
        word |= mask;
        any = true;
        if (under_parent)
            place_under(locals[i], worlds[p], worlds[i]);
        else
            place_root(locals[i], worlds[i]);
    }
    bits[word_index] = word;
    if (any)
        mark(bits, 0);
    finish(node_count, dirty, changed);
}

} // namespace

void scene_graph_update_dirty(u32 node_count, const LocalTransform *locals, const u32 *links, Matrix4x4 *worlds,
                              BitArray &dirty, BitArray *changed)
{
    update_dirty<false>(node_count, locals, links, worlds, dirty, changed, nullptr);
}

void scene_graph_update_dirty_linked(u32 node_count, const LocalTransform *locals, const u32 *links,
                                     Matrix4x4 *worlds, BitArray &dirty, BitArray *changed,
                                     const Matrix4x4 *parent_worlds)
{
    update_dirty<true>(node_count, locals, links, worlds, dirty, changed, parent_worlds);
}

void scene_graph_update_all(u32 node_count, const LocalTransform *locals, const u32 *links, Matrix4x4 *worlds,
                            BitArray &dirty, const Matrix4x4 &root)
{
    scene_graph_update_all(node_count, locals, links, worlds, dirty, load_rows(root));
}

void scene_graph_update_world_set(u32 first, u32 node_count, LocalTransform *locals, const u32 *links,
                                  Matrix4x4 *worlds, BitArray &dirty, const BitArray &world_set, BitArray *changed)
{
    if (node_count == 0 || !dirty_bits_fit(dirty, node_count))
        return;
    u32 *bits = dirty.words();
    const u32 *written = world_set.words();
    const u32 written_bits = world_set.bit_count();
    bool any = false;
    for (u32 i = first; i < node_count; ++i) {
        const u32 link = links[i];
        const u32 kind = link_kind(link);
        const u32 p = link_parent(link);
        const bool under_parent = kind == LINK_PARENT && parent_precedes(p, i);
        if (i + 1 < written_bits && bit_set(written, i + 1)) {
            mark(bits, i + 1);
            any = true;
            const Vector3 scale = locals[i].scale;
            if (under_parent) {
                // The inverse of a parent squashed flat is garbage (NaN or huge locals); the node keeps the local
                // pose it had, and its written world matrix still stands for this frame.
                const f32 det = Matrix4x4::determinant(worlds[p]);
                if (det > -1e-5f && det < 1e-5f)
                    continue;
                locals[i] = LocalTransform::from_matrix(matrix_product(worlds[i], Matrix4x4::inverse(worlds[p])));
            } else {
                locals[i] = LocalTransform::from_matrix(worlds[i]);
            }
            locals[i].scale = scale;
            continue;
        }
        if (kind == LINK_LINKED)
            continue;
        bool recompute = bit_set(bits, i + 1);
        if (under_parent)
            recompute |= bit_set(bits, p + 1);
        if (!recompute)
            continue;
        mark(bits, i + 1);
        any = true;
        if (under_parent)
            place_under(locals[i], worlds[p], worlds[i]);
        else
            place_root(locals[i], worlds[i]);
    }
    if (any)
        mark(bits, 0);
    finish(node_count, dirty, changed);
}

} // namespace ironfern
