// A culling set: every object that takes part in one kind of culling (drawn in viewports, casting shadows, occluding,
// or the lights). Active objects sit in a CullableSoA for the kernels; hidden ones are parked outside it as packed
// records; and the objects of each scene graph are listed so that a graph's new world matrices reach exactly the
// objects on its changed nodes.
//
// Ids are the owner's object indices, dense enough to index an array. For every id added and not removed: entry id's
// slot is where its data sits (in the store when active, else in parked), the store's ids (or the parked record) at
// that slot hold the id, the id stands once in the list of its scene graph, and culling flag bit 0 is set exactly
// when the object is active. Callers pass only ids they added and have not removed; an id past the entries fails an
// assert and the call does nothing. Nothing is reported otherwise.
//
// Renderer thread only, and never while culling tasks of the same frame read the store.
//
//     set.add(record, {node, row});            // when a render object with a matching flag is created
//     set.set_visible(id, false);              // per frame, from the object's visibility bits
//     set.update_transforms(row, graph, false);  // a RenderSceneGraph, after its world-transforms message
//     set.remove(id);                          // when it is destroyed
#pragma once

#include "foundation/proxy_allocator.h"
#include "render/cullable_soa.h"
#include "scene/bit_array.h"

namespace ironfern {

class RenderSceneGraph;

struct CullingEntry {
    // Index in the store when active, else in parked.
    u32 slot;
    // The scene-graph node whose world matrix is the object's pose, and the graph's row in by_scene_graph.
    u32 node;
    u32 scene_graph;
    u8 active;
};

struct CullingAttachment {
    u32 node;
    u32 scene_graph;
};

class CullableObjects {
public:
    explicit CullableObjects(Allocator &backing);
    ~CullableObjects() = default;
    CullableObjects(const CullableObjects &) = delete;
    CullableObjects &operator=(const CullableObjects &) = delete;

    // record: the pose from the node's current world matrix, local bounds, type word, id, flags 1 or 7. A new
    // object always starts active.
    void add(const CullableObject &record, CullingAttachment attachment);
    // The entry itself is left as it was.
    void remove(u32 id);
    // Moves the object between the store (visible) and parked; nothing when it already is where visible says.
    void set_visible(u32 id, bool visible);
    // The low byte of flags becomes the object's culling flags; bit 0 keeps saying whether it is active.
    void set_flags(u32 id, u32 flags);
    // In the store, xyz of min and max and the derived sphere; parked, all four components of each.
    void set_bounds(u32 id, const Vector4 &min, const Vector4 &max);
    // Every object forgotten and every array freed (the owner shuts down).
    void release_memory();
    // Applies the world matrices of the scene graph on row (node_count of them) to the objects on its changed nodes:
    // bit 0 of changed says something changed, bit i + 1 that node i did. Nothing when bit 0 is clear. With
    // normalize, each axis row's xyz becomes its unit vector (zero when shorter than 1e-4), fourth values and the
    // translation kept: lights are culled by unscaled poses. A node past node_count or past the bits is skipped.
    void update_transforms(u32 row, const Matrix4x4 *world, u32 node_count, const BitArray &changed, bool normalize);
    // The same with the graph's current matrices and changed bits.
    void update_transforms(u32 row, const RenderSceneGraph &graph, bool normalize);

    CullableSoA &store() { return m_store; }
    const CullableSoA &store() const { return m_store; }
    const Array<CullableObject> &parked() const { return m_parked; }
    const Array<CullingEntry> &entries() const { return m_entries; }
    const Array<Array<u32>> &by_scene_graph() const { return m_by_scene_graph; }
    const ProxyAllocator &allocator() const { return m_allocator; }

private:
    // Swap-removes parked record slot and re-points the entry of the record moved into it.
    void remove_parked(u32 slot);
    // Removes store slot and re-points the entry of the object moved into it.
    void remove_active(u32 slot);
    bool known(u32 id) const;
    // Store slots take their poses, four at a time where four consecutive slots from a multiple of four follow.
    void write_poses(const u32 *slots, const Matrix4x4 *const *poses, u32 count);
    // The objects of list on nodes whose bit is set take their node's matrix; nodes from node_count on are skipped.
    template <bool NORMALIZE>
    void apply_world_matrices(const Array<u32> &list, const Matrix4x4 *world, u32 node_count, const u32 *bits);

    ProxyAllocator m_allocator;
    CullableSoA m_store;
    Array<CullableObject> m_parked;
    Array<CullingEntry> m_entries;
    Array<Array<u32>> m_by_scene_graph;
};

} // namespace ironfern
