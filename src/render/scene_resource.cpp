#include "render/scene_resource.h"

namespace ironfern {

// No scene is read yet: the pointer is raw resource bytes (or null) and holds no meshes and no graph.
SceneMesh SceneResource::find_mesh(const SceneResource *, u32)
{
    return {};
}

const SceneGraph *SceneResource::scene_graph(const SceneResource *)
{
    return nullptr;
}

} // namespace ironfern
