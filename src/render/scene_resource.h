// A "scene" resource: named mesh geometries with their skins, a scene graph and cooked physics meshes, without a
// unit around them; mesh and actor components build from it. Scenes are not read yet: the type has no loader, so
// what the resource manager hands out for a "scene" is raw bytes that must never be taken for a SceneResource.
// Until the loader exists every lookup below finds nothing and never reads the pointer it is given, so a caller
// sees a scene whose meshes are all missing. Any thread; nothing is reported here (callers warn).
#pragma once

#include "foundation/types.h"

namespace ironfern {

class MeshGeometry;
class SceneGraph;
class SkinData;

struct SceneMesh {
    const MeshGeometry *geometry = nullptr;
    const SkinData *skin = nullptr;
};

class SceneResource {
public:
    static constexpr u64 RESOURCE_TYPE = 0x9d0a795bfe818d19ull;

    // The first mesh of that name with its skin (null when it has none); both null when there is no such mesh.
    static SceneMesh find_mesh(const SceneResource *scene, u32 name);
    // The cooked physics meshes of actor shapes by id (triangle meshes, convex meshes); null when there is none.
    static const void *find_triangle_mesh(const SceneResource *scene, u32 id);
    static const void *find_convex_mesh(const SceneResource *scene, u32 id);
    // The scene's graph template; null when there is none.
    static const SceneGraph *scene_graph(const SceneResource *scene);
};

} // namespace ironfern
