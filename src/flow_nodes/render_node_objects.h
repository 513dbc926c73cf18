// What the camera, light, mesh and material node types share: the flow's world, and object slots checked against
// the render objects of that world's live units (a slot keeps a bare pointer that outlives its unit, and a unit's
// material change frees the materials it replaces; a pointer that names no live object counts as null and is never
// followed). The answers are remembered while the world's render objects stay as they were, so a check costs a scan
// of the units only after a change. Main thread, inside flow evaluation.
#pragma once

#include "flow/flow_instance.h"
#include "flow_nodes/value_node_slots.h"
#include "render/camera.h"
#include "render/light.h"
#include "render/material.h"
#include "render/mesh_object.h"
#include "scene/scene_graph.h"
#include "scene/unit_manager.h"
#include "world/unit.h"
#include "world/world.h"

namespace ironfern {

// The world that owns the flow's context; null without one.
inline World *flow_world(const FlowInstance *instance)
{
    return instance && instance->context ? instance->context->world : nullptr;
}

// What the last checks of object pointers found, so that a pointer a node meets run after run costs a scan of the
// world's units only after the world's render objects changed: a found object stands while none has left, a
// missing one while none has left or come (the world's stamps name one state of one world). One entry per hash of
// pointer and kind; a collision only costs a scan.
struct RenderObjectVerdict {
    const void *pointer = nullptr;
    u64 stamp = 0;
    u32 kind = 0;
    bool live = false;
};
inline constexpr u32 RENDER_OBJECT_VERDICTS = 64;
inline RenderObjectVerdict g_render_object_verdicts[RENDER_OBJECT_VERDICTS];

enum class RenderObjectKind : u32 { CAMERA, LIGHT, MESH, MATERIAL };

// The first live unit's object that find(unit, pointer) answers for the pointer, or null.
template <class T, class F>
T *find_live_render_object(const FlowInstance *instance, const void *pointer, RenderObjectKind kind, F &&find)
{
    World *world = pointer ? flow_world(instance) : nullptr;
    if (!world)
        return nullptr;
    const uintptr_t bits = reinterpret_cast<uintptr_t>(pointer);
    RenderObjectVerdict &verdict =
        g_render_object_verdicts[((bits >> 4) ^ (bits >> 10) ^ u32(kind)) % RENDER_OBJECT_VERDICTS];
    if (verdict.pointer == pointer && verdict.kind == u32(kind) &&
        verdict.stamp == (verdict.live ? world->render_objects_removed() : world->render_objects_changed()))
        return verdict.live ? static_cast<T *>(const_cast<void *>(pointer)) : nullptr;
    T *found = nullptr;
    for (u32 i = 0, n = world->unit_count(); i < n && !found; ++i)
        if (const Unit *unit = world->unit(i))
            found = find(*unit, pointer);
    verdict = {pointer, found ? world->render_objects_removed() : world->render_objects_changed(), u32(kind),
               found != nullptr};
    return found;
}

template <class T> T *find_in(const Array<T *> &objects, const void *pointer)
{
    for (T *object : objects)
        if (object && object == pointer)
            return object;
    return nullptr;
}

inline Camera *live_camera(const FlowInstance *instance, const void *pointer)
{
    return find_live_render_object<Camera>(instance, pointer, RenderObjectKind::CAMERA,
                                           [](const Unit &unit, const void *p) { return find_in(unit.cameras, p); });
}

inline Light *live_light(const FlowInstance *instance, const void *pointer)
{
    return find_live_render_object<Light>(instance, pointer, RenderObjectKind::LIGHT,
                                          [](const Unit &unit, const void *p) { return find_in(unit.lights, p); });
}

inline MeshObject *live_mesh(const FlowInstance *instance, const void *pointer)
{
    return find_live_render_object<MeshObject>(instance, pointer, RenderObjectKind::MESH,
                                               [](const Unit &unit, const void *p) -> MeshObject * {
                                                   for (const UnitMesh &entry : unit.meshes)
                                                       if (entry.mesh && entry.mesh == p)
                                                           return entry.mesh;
                                                   return nullptr;
                                               });
}

// A material of a unit's mesh or of its light.
inline Material *live_material(const FlowInstance *instance, const void *pointer)
{
    return find_live_render_object<Material>(instance, pointer, RenderObjectKind::MATERIAL,
                                             [](const Unit &unit, const void *p) -> Material * {
                                                 for (const UnitMesh &entry : unit.meshes)
                                                     if (entry.mesh)
                                                         if (Material *material = find_in(entry.mesh->materials, p))
                                                             return material;
                                                 for (const Light *light : unit.lights)
                                                     if (light && light->material && light->material == p)
                                                         return light->material;
                                                 return nullptr;
                                             });
}

// The live unit whose handle slot 0 holds; null when it is unconnected, 0 or stale (the manager answers null for 0).
template <class Slots> Unit *slot_0_unit(const ValueSlotAccess<Slots> &s)
{
    const u8 *slot = s.at(0, sizeof(UnitHandle));
    UnitManager *manager = slot ? unit_manager() : nullptr;
    return manager ? manager->lookup(ValueSlotAccess<Slots>::template load<UnitHandle>(slot)) : nullptr;
}

// The light and camera arrays of a unit that a handle resolved to, kept while no unit has given up its handle since
// (Unit::handles_freed): the handle then still resolves to that unit and the arrays stand, so a node that names the
// same unit run after run reaches its objects without the manager's look-up. One entry per hash of the handle; a
// collision, or a handle that resolves to nothing (never kept: it may be handed out later), costs a look-up.
struct UnitObjectsMemo {
    UnitHandle handle = NO_UNIT_HANDLE;
    u32 light_count = 0;
    u64 stamp = ~u64(0); // no count: an empty entry matches nothing
    Light *const *lights = nullptr;
    Camera *const *cameras = nullptr;
    u32 camera_count = 0;
    // The first camera that is there, which the camera readers answer from; null for none.
    Camera *first_camera = nullptr;
};
inline constexpr u32 UNIT_OBJECTS_MEMOS = 16;
inline UnitObjectsMemo g_unit_objects_memos[UNIT_OBJECTS_MEMOS];

[[gnu::noinline]] inline const UnitObjectsMemo *remember_unit_objects(UnitObjectsMemo &memo, UnitHandle handle)
{
    UnitManager *manager = unit_manager();
    const Unit *unit = manager ? manager->lookup(handle) : nullptr;
    if (!unit)
        return nullptr;
    Camera *first = nullptr;
    for (u32 i = 0; i < unit->cameras.size() && !first; ++i)
        first = unit->cameras[i];
    memo = {handle,
            unit->lights.size(),
            Unit::handles_freed(),
            unit->lights.begin(),
            unit->cameras.begin(),
            unit->cameras.size(),
            first};
    return &memo;
}

// The objects of the live unit whose handle slot 0 holds; null when it is unconnected, 0 or stale.
template <class Slots> const UnitObjectsMemo *slot_0_objects(const ValueSlotAccess<Slots> &s)
{
    const u8 *slot = s.at(0, sizeof(UnitHandle));
    if (!slot)
        return nullptr;
    const UnitHandle handle = ValueSlotAccess<Slots>::template load<UnitHandle>(slot);
    UnitObjectsMemo &memo = g_unit_objects_memos[handle % UNIT_OBJECTS_MEMOS];
    if (memo.handle == handle && memo.stamp == Unit::handles_freed()) [[likely]]
        return &memo;
    return remember_unit_objects(memo, handle);
}

// A unit's lights or cameras, from the unit or from what its handle resolved to; empty without a unit.
template <class T> struct RenderObjectRange {
    T *const *begin = nullptr;
    u32 count = 0;
};
inline RenderObjectRange<Light> lights_of(const Unit *unit)
{
    return unit ? RenderObjectRange<Light>{unit->lights.begin(), unit->lights.size()} : RenderObjectRange<Light>{};
}
inline RenderObjectRange<Light> lights_of(const UnitObjectsMemo *unit)
{
    return unit ? RenderObjectRange<Light>{unit->lights, unit->light_count} : RenderObjectRange<Light>{};
}
inline RenderObjectRange<Camera> cameras_of(const Unit *unit)
{
    return unit ? RenderObjectRange<Camera>{unit->cameras.begin(), unit->cameras.size()} : RenderObjectRange<Camera>{};
}
inline RenderObjectRange<Camera> cameras_of(const UnitObjectsMemo *unit)
{
    return unit ? RenderObjectRange<Camera>{unit->cameras, unit->camera_count} : RenderObjectRange<Camera>{};
}

// The pointer an object slot holds (null when it cannot hold a whole pointer).
template <class Slots> const void *object_slot_pointer(const ValueSlotAccess<Slots> &s, u32 i)
{
    return s.template read<const void *>(i, nullptr);
}

// The node's transform in a graph that holds it, else null. Render objects keep their unit's graph as const; the
// graph belongs to the (mutable) unit, so the nodes that move objects write through it.
inline LocalTransform *object_local(const SceneGraph *graph, u32 node)
{
    return graph && node < graph->node_count ? &const_cast<SceneGraph *>(graph)->local[node] : nullptr;
}
inline const Matrix4x4 *object_world(const SceneGraph *graph, u32 node)
{
    return graph && node < graph->node_count ? &graph->world[node] : nullptr;
}

// The local-pose edits camera and light nodes make on the node their object hangs on: slot 2 is the position or
// rotation; moving adds slot 2 as an offset and slot 3 as a velocity over dt, each only when connected.
inline void set_node_position(const ValueNodeOffsets &s, LocalTransform &local, f32)
{
    local.position = s.read<Vector3>(2);
}
inline void set_node_rotation(const ValueNodeOffsets &s, LocalTransform &local, f32)
{
    local.rotation = Matrix3x3::from_quaternion(s.read<Quaternion>(2));
}
inline void move_node(const ValueNodeOffsets &s, LocalTransform &local, f32 dt)
{
    constexpr u32 VEC = sizeof(Vector3);
    if (s.connected(2, VEC)) {
        const Vector3 offset = s.read<Vector3>(2);
        local.position = {local.position.x + offset.x, local.position.y + offset.y, local.position.z + offset.z};
    }
    if (s.connected(3, VEC)) {
        const Vector3 v = s.read<Vector3>(3);
        local.position = {local.position.x + v.x * dt, local.position.y + v.y * dt, local.position.z + v.z * dt};
    }
}

} // namespace ironfern
