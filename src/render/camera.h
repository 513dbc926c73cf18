// The game-side camera of a unit: the node that places it, near and far ranges, mode, projection type, two eye
// projection blocks, its name and its script data. The unit makes it from its resource's camera template,
// registers it with the world's RenderWorldProxy, releases the script references of its data and destroys it.
// Main thread only. Projection and queries come with the render world; until then a camera only carries its data.
#pragma once

#include "foundation/property_blob.h"
#include "foundation/proxy_allocator.h"
#include "render/unit_templates.h"

namespace ironfern {

class SceneGraph;
class StateReflectionStream;

class Camera {
public:
    static constexpr u32 TAG = 0x967d35e4u;

    Camera(Allocator &allocator, const CameraTemplate &camera);
    ~Camera();
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    // Property writes of animated curves; each stores its value and posts it. The field of view (radians) makes
    // the eye's projection a field-of-view one; an eye other than 0 or 1 is ignored.
    void set_vertical_fov(f32 radians, u32 eye);
    void set_near_range(f32 value);
    void set_far_range(f32 value);
    // The range block {near, far, a value levels give as 0, projection type}; mode is not part of it.
    void set_range_settings(f32 near, f32 far, f32 unused, u32 projection);

    u32 tag = TAG;
    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;
    ProxyAllocator allocator;
    const SceneGraph *scene_graph = nullptr;
    u32 node = 0;
    f32 near_range = 0.0f;
    f32 far_range = 0.0f;
    u32 mode = 0;
    u32 projection_type = 1;
    CameraProjection eyes[2] = {};
    u32 name = 0;
    PropertyBlob data;
};

} // namespace ironfern
