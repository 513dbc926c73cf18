#include "render/scene_resource.h"

namespace ironfern {

// No scene is read yet: the pointer is raw resource bytes (or null) and holds no meshes and no graph.
SceneMesh SceneResource::find_mesh(const SceneResource *, u32)
{
    return {};
}

const void *SceneResource::find_triangle_mesh(const SceneResource *, u32)
{
    return nullptr;
}

const void *SceneResource::find_convex_mesh(const SceneResource *, u32)
{
    return nullptr;
}

const SceneGraph *SceneResource::scene_graph(const SceneResource *)
{
    return nullptr;
}

} // namespace ironfern
