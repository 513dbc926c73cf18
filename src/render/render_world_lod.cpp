// RenderWorld: the LOD objects' part of creation and of their messages.
#include "render/render_world.h"

#include "render/lod_object.h"
#include "render/message_list.h"
#include "render/render_lod_object.h"

#include <cstring>

namespace ironfern {

void RenderWorld::add_lod_object(RenderLODObject &lod, u32 index, u32 handle)
{
    lod.link(m_lookup);
    const u32 flags = lod.culling_flags;
    if (flags & RENDER_CULLING_DISABLED)
        return;
    CullableObject record{};
    record.type_word = RENDER_OBJECT_TYPE_LOD_OBJECT;
    record.id = index;
    record.pose = lod.world_matrix();
    record.min = lod.bounds_min;
    record.max = lod.bounds_max;
    record.flags = (flags & RENDER_CULLING_ALWAYS_DRAWN) ? 7 : 1;
    // On no scene graph it is listed under its own handle, as a mesh is: it never takes transforms.
    const CullingAttachment attachment =
        lod.scene_graph ? CullingAttachment{lod.node, lod.scene_graph_handle} : CullingAttachment{0, handle};
    add_to_sets(record, attachment, flags);
}

void RenderWorld::apply_lod_message(RenderLODObject &lod, u32 index, u32 operation, const char *payload)
{
    const char *data = payload + MESSAGE_PAYLOAD_HEADER;
    // Only the sets the object joined at creation can be changed.
    const u32 joined = (lod.culling_flags & RENDER_CULLING_DISABLED) ? 0u : lod.culling_flags;
    switch (operation) {
    case LOD_SET_VISIBILITY: {
        u32 flags;
        std::memcpy(&flags, data, 4);
        if (flags & RENDER_CULLING_DISABLED)
            return;
        const bool visible = data[4] != 0;
        const u32 sets = flags & joined;
        if (sets & RENDER_CULLING_VIEWPORT_VISIBLE)
            m_viewport_set.set_visible(index, visible);
        if (sets & RENDER_CULLING_SHADOW_CASTER)
            m_shadow_caster_set.set_visible(index, visible);
        if (sets & RENDER_CULLING_OCCLUDER)
            m_occluder_set.set_visible(index, visible);
        return;
    }
    case LOD_SET_BOUNDING_VOLUME: {
        // The culling entries measure the object by these bounds: they follow, or the object would be culled by the
        // old ones.
        f32 v[6];
        std::memcpy(v, data, sizeof v);
        const Vector4 min{v[0], v[1], v[2], 1.0f};
        const Vector4 max{v[3], v[4], v[5], 1.0f};
        if (joined & RENDER_CULLING_VIEWPORT_VISIBLE)
            m_viewport_set.set_bounds(index, min, max);
        if (joined & RENDER_CULLING_SHADOW_CASTER)
            m_shadow_caster_set.set_bounds(index, min, max);
        if (joined & RENDER_CULLING_OCCLUDER)
            m_occluder_set.set_bounds(index, min, max);
        break;
    }
    case LOD_SET_ORIENTATION_NODE: {
        // The culling entries hang on the node that places the object: they move to the new one, keeping whether
        // they are shown.
        lod.apply_message(operation, payload, m_lookup);
        u32 graph_handle, own_handle;
        std::memcpy(&graph_handle, data, 4);
        std::memcpy(&own_handle, payload + 4, 4);
        CullableObject record{};
        record.type_word = RENDER_OBJECT_TYPE_LOD_OBJECT;
        record.id = index;
        record.pose = lod.world_matrix();
        record.min = lod.bounds_min;
        record.max = lod.bounds_max;
        record.flags = (lod.culling_flags & RENDER_CULLING_ALWAYS_DRAWN) ? 7 : 1;
        const CullingAttachment attachment =
            lod.scene_graph ? CullingAttachment{lod.node, graph_handle} : CullingAttachment{0, own_handle};
        CullableObjects *const sets[3] = {&m_viewport_set, &m_shadow_caster_set, &m_occluder_set};
        const u32 flags[3] = {RENDER_CULLING_VIEWPORT_VISIBLE, RENDER_CULLING_SHADOW_CASTER, RENDER_CULLING_OCCLUDER};
        for (u32 i = 0; i < 3; ++i) {
            if (!(joined & flags[i]))
                continue;
            const bool shown = sets[i]->entries()[index].active != 0;
            sets[i]->remove(index);
            sets[i]->add(record, attachment);
            if (!shown)
                sets[i]->set_visible(index, false);
        }
        return;
    }
    default:
        break;
    }
    lod.apply_message(operation, payload, m_lookup);
}

} // namespace ironfern
