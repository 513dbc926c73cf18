// A loaded "scene" resource: named mesh geometries with their skins, a scene graph and cooked physics meshes,
// without a unit around them; mesh, scene-graph and actor components build from it. read() takes outside data on
// the loader thread and checks every count against the bytes left, every chunk inside the stream, each record
// inside its chunk and the graph's node rules, answering false (out_error says what) on the first that does not
// hold; the caller then destroys the object, which frees whatever was built. Bring-in makes the physics meshes from
// the cooked bytes (which are freed then) and bring-out releases them, on the main thread; the lookups read only and
// may run on any thread while the resource stays loaded. Null scenes find nothing.
//   SceneResource *scene = allocator.make_new<SceneResource>(allocator);  if (!scene->read(reader, error)) ...
#pragma once

#include "foundation/array.h"
#include "scene/scene_graph.h"

namespace ironfern {

class MeshGeometry;
class PhysicsSdk;
class RenderResourceContext;
class SkinData;
class StreamReader;

struct SceneMesh {
    const MeshGeometry *geometry = nullptr;
    const SkinData *skin = nullptr;
};

struct SceneCookedMesh {
    u8 *data;
    u32 size;
};

class SceneResource {
public:
    static constexpr u64 RESOURCE_TYPE = 0x9d0a795bfe818d19ull;
    // Bytes before the counts that the reader skips.
    static constexpr u32 HEADER_SKIP = 80;

    explicit SceneResource(Allocator &allocator);
    // Frees the geometries, skins, graph and any cooked bytes still held; physics meshes must be released first.
    ~SceneResource();
    SceneResource(const SceneResource &) = delete;
    SceneResource &operator=(const SceneResource &) = delete;

    bool read(StreamReader &reader, const char *&out_error);

    void create_render_resources(RenderResourceContext *context);
    void release_render_resources(RenderResourceContext *context);
    // Makes each triangle mesh, then each convex mesh, from its cooked bytes and frees the bytes; a second call
    // makes nothing. A mesh the SDK cannot make is logged under "Physics" and stays null.
    void create_physics_meshes(PhysicsSdk &physics);
    // Releases every physics mesh made; the lists become empty, so releasing twice releases each once.
    void release_physics_meshes(PhysicsSdk &physics);

    // The first mesh of that name with its skin (null when its skin name is 0 or names no skin of the scene); both
    // null when there is no such mesh.
    static SceneMesh find_mesh(const SceneResource *scene, u32 name);
    // The physics meshes of actor shapes by name once brought in; null before, after bring-out, or when absent.
    static const void *find_triangle_mesh(const SceneResource *scene, u32 name);
    static const void *find_convex_mesh(const SceneResource *scene, u32 name);
    // The scene's graph template; null for a null scene.
    static const SceneGraph *scene_graph(const SceneResource *scene);

    Allocator *allocator;
    Array<u32> mesh_names;
    Array<u32> mesh_skin_names;
    Array<MeshGeometry *> geometries;
    Array<u32> triangle_mesh_names;
    Array<SceneCookedMesh> triangle_mesh_data;
    Array<void *> triangle_meshes;
    Array<u32> convex_mesh_names;
    Array<SceneCookedMesh> convex_mesh_data;
    Array<void *> convex_meshes;
    SceneGraph graph;
    Array<u32> skin_names;
    Array<SkinData *> skins;
};

} // namespace ironfern
