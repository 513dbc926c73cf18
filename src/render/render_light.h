// The render side of a light: the description its game-side Light reports whole, where it sits (a node of a
// render-side scene graph, or its own pose when free-standing) and its material. Three sources: a unit's Light
// (RenderWorldProxy::create_light), a description and a pose of its own, and render data (a renderable hung on node 0
// of a scene graph, or free-standing, with the default description). The render world resolves its scene graph and
// material at creation, keeps it in its light list and, when it hangs on a scene graph, in its lights culling set
// with the bounds of light_volume_bounds; apply takes the light's messages and keeps that set's entry in step. A
// light with a material of its own has the material's shader bound under two conditions, `light_type` and
// `light_cast_shadows`, whenever the type or the shadow flag changes. Renderer thread (constructed on the main
// thread); read by the lighting modifiers' jobs while views are drawn.
#pragma once

#include "foundation/math_types.h"
#include "render/light.h"
#include "render/render_object.h"

namespace ironfern {

class CullableObjects;
class RenderMaterial;
class RenderObjectLookup;
class RenderSceneGraph;
class ShaderManager;

// The condition ids a light's material is bound under, and the type values of the first.
inline constexpr u32 LIGHT_TYPE_CONDITION = 0x9902df65u;         // IdString32("light_type")
inline constexpr u32 LIGHT_CAST_SHADOWS_CONDITION = 0x6b856db6u; // IdString32("light_cast_shadows")
inline constexpr u32 LIGHT_TYPE_OMNI_ID = 0xf7f2ea18u;            // IdString32("omni")
inline constexpr u32 LIGHT_TYPE_SPOT_ID = 0x002ac7f4u;            // IdString32("spot")
inline constexpr u32 LIGHT_TYPE_BOX_ID = 0x9eef98b4u;             // IdString32("box")

// Local bounds of the light's volume by type (omni: a cube of the falloff end; spot: the cone's box along +y; box: its
// box; directional: the unit cube), each with w = 1. Other types leave min and max as they are.
void light_volume_bounds(const LightDescription &description, Vector4 &min, Vector4 &max);

class RenderLight : public RenderObject {
public:
    static constexpr i32 FREE_STANDING = -1;
    static constexpr u32 NO_SCENE_GRAPH = 0xffffffffu;
    static constexpr u32 CASTS_SHADOWS = LIGHT_CASTS_SHADOWS;
    static constexpr u32 DISABLED = LIGHT_DISABLED;
    static constexpr u32 BAKED = LIGHT_BAKED;
    static constexpr u32 TYPE_DIRECTIONAL = LIGHT_TYPE_DIRECTIONAL;

    // Free-standing at the identity with the default description.
    RenderLight() : RenderObject(RENDER_OBJECT_TYPE_LIGHT) {}
    // A unit's light: node, scene-graph handle, description and material handle.
    explicit RenderLight(const Light &light);
    // Free-standing at pose.
    RenderLight(const LightDescription &description, const Matrix4x4 &pose);
    // Render data's light: on node of the scene graph of that handle (NO_SCENE_GRAPH: free-standing), default
    // description, identity pose, no material.
    RenderLight(i32 node, u32 scene_graph_handle);

    // The material handle becomes the render material it names (null for none or for an object of another kind).
    void resolve_material(const RenderObjectLookup &lookup);
    // The render world passes light messages with what they need (below); the plain form takes none.
    using RenderObject::apply;
    // A light message (payload from its type id on). index: the light's dense index, its id in lights_set; manager
    // may be null (nothing is bound).
    void apply(CullableObjects &lights_set, u32 index, u32 sub_operation, const void *payload,
               const RenderObjectLookup &lookup, ShaderManager *manager);
    // The description as a whole-light message would set it.
    void set_description(CullableObjects &lights_set, u32 index, const LightDescription &next, ShaderManager *manager);

    // The scene graph's current world matrix of the node; the light's own pose when free-standing, without a scene
    // graph or with a node the graph lacks.
    const Matrix4x4 &world_matrix() const;
    // Culling flags byte of the light in the lights set: 7 (never culled) for directional lights, else 1.
    static u8 culling_flags(u32 type) { return type == LIGHT_TYPE_DIRECTIONAL ? 7 : 1; }

    i32 node = FREE_STANDING;
    u32 scene_graph_handle = NO_SCENE_GRAPH;
    RenderSceneGraph *scene_graph = nullptr;
    Matrix4x4 pose = Matrix4x4::identity();
    LightDescription description;
    // The handle until resolve_material, and after it what a material message named.
    u32 material_handle = LIGHT_NO_MATERIAL_HANDLE;
    RenderMaterial *material = nullptr;

private:
    void bind_material(ShaderManager *manager);
};

} // namespace ironfern
