// The base of every render-side object and the fixed render-object type ids. A render-side object is built on the
// game thread from the stream's render allocator, handed to the render thread inside its create message and from then
// on touched only there. The three operations after the destructor do nothing unless a kind needs them.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class RenderResourceContext;

// Type ids in the engine's own registration order; plug-ins that register further kinds continue the count.
enum RenderObjectTypeId : u32 {
    RENDER_OBJECT_TYPE_RENDER_WORLD = 0, // create and destroy messages
    RENDER_OBJECT_TYPE_SCENE_GRAPH = 1,
    RENDER_OBJECT_TYPE_MESH = 2,
    RENDER_OBJECT_TYPE_CAMERA = 3,
    RENDER_OBJECT_TYPE_LINE_OBJECTS = 4,
    RENDER_OBJECT_TYPE_MATERIAL = 5,
    RENDER_OBJECT_TYPE_LIGHT = 6,
    RENDER_OBJECT_TYPE_PARTICLE_WORLD = 7,
    RENDER_OBJECT_TYPE_GUI = 8,
    RENDER_OBJECT_TYPE_VIEWPORT = 9,
    RENDER_OBJECT_TYPE_SHADING_ENVIRONMENT = 10,
    RENDER_OBJECT_TYPE_LOD_OBJECT = 11,
    RENDER_OBJECT_TYPE_TERRAIN = 12,
    RENDER_OBJECT_TYPE_CALLBACK_OBJECT = 13,
    RENDER_OBJECT_TYPE_PARTICLE_DRAWABLES = 14,
    RENDER_OBJECT_TYPE_APEX_RENDERABLES = 15,
};

class RenderObject {
public:
    explicit RenderObject(u32 type) : type_id(type) {}
    virtual ~RenderObject() = default;
    RenderObject(const RenderObject &) = delete;
    RenderObject &operator=(const RenderObject &) = delete;

    // Makes the object's device resources.
    virtual void create_resources(RenderResourceContext *) {}
    // Frees them.
    virtual void release_resources(RenderResourceContext *) {}
    // Applies a message of the object's own kind.
    virtual void apply(u32 /*sub_operation*/, const void * /*payload*/) {}

    u32 type_id;
};

} // namespace ironfern
