/*
 * Loads a scene from a stream of chunks, turns its cooked bytes into physics meshes and answers
 * lookups by name. read() fills parallel lists in stream order: geometries, triangle meshes,
 * convex meshes, the graph, then skins, whose bones are checked against that graph. Names and
 * objects are paired by index, so the lists must grow in step. Each object is put in its list
 * before its record is parsed, which lets the destructor free a half-read scene. Physics meshes
 * exist only between create_physics_meshes and release_physics_meshes, and the destructor does not
 * release them.
 */
#include "render/scene_resource.h"

#include "foundation/log.h"
#include "physics/physics_sdk.h"
#include "render/mesh_geometry.h"
#include "render/record_reading.h"
#include "render/scene_graph_record.h"
#include "render/skin_data.h"

#include <cstring>

namespace ironfern {

namespace {

// Smallest chunk of each kind: the name and size words, then the least its record can be.
constexpr u64 SCENE_CHUNK_HEADER = 8, SCENE_GEOMETRY_CHUNK_MIN = SCENE_CHUNK_HEADER + 4 + 80, SCENE_SKIN_CHUNK_MIN = SCENE_CHUNK_HEADER + 12,
              SCENE_GRAPH_CHUNK_MIN = SCENE_CHUNK_HEADER + 4;

// Walks the chunks of one stream: each chunk's bytes are read through a reader of their own over that window, and
// the outer reader then moves to the size word's end, however much of the window the record used.
class SceneChunkReader {
public:
    // Both arguments are kept as references, so the outer reader and the caller's error pointer
    // must outlive this object.
    SceneChunkReader(StreamReader &reader, const char *&out_error) : m_reader(reader), m_error(out_error)
    {}

    // Reads the chunk's header and opens its window; false when the header or the bytes pass the data.
    bool open(const char *kind, u32 index, u32 &out_name, StreamReader &out_chunk)
    {
        out_name = m_reader.read_u32();
        const u32 size = m_reader.read_u32();
        if (m_reader.failed())
            return fail(format_message("%s chunk %u: the data ends early", kind, index));
        // Compared before the window is opened, so a chunk can never reach into bytes the outer
        // reader does not have.
        if (size > m_reader.remaining())
            return fail(format_message("%s chunk %u holds %u bytes, %llu are left", kind, index, size,
                                       static_cast<unsigned long long>(m_reader.remaining())));
        // The window's start is absolute in the shared stream: an outer reader that begins at 100
        // and stands at 88 gives 188.
        out_chunk.reset(m_reader.shared_stream(), m_reader.offset() + m_reader.position(), size);
        // Skipping the window now, before its record is read, makes the next open start at the
        // next header even when the record uses fewer bytes.
        m_reader.set_position(m_reader.position() + size);
        return true;
    }
    // A chunk's record ended past its window.
    bool check(const StreamReader &chunk, const char *kind, u32 index)
    {
        // Only reading too far is refused; bytes left over at the end of a window are accepted.
        if (chunk.failed())
            return fail(format_message("%s chunk %u: the record is longer than its chunk", kind, index));
        return true;
    }
    bool fail(const char *text)
    {
        // Only the pointer is stored, so the text must stay valid until the caller has used it.
        // The result is false so that callers can return it directly.
        m_error = text;
        return false;
    }

private:
    StreamReader &m_reader;
    const char *&m_error;
};

// Linear search for the first entry of that name, or -1. It stops at the shorter list: three
// triangle mesh names with no meshes made yet find nothing, rather than index past the end of the
// objects.
template <class T> i32 find_scene_name(const Array<u32> &names, u32 name, const Array<T> &objects)
{
    for (u32 i = 0; i < names.size() && i < objects.size(); ++i)
        if (names[i] == name)
            return i32(i);
    return -1;
}

} // namespace

SceneResource::SceneResource(Allocator &resource_allocator)
    : allocator(&resource_allocator), mesh_names(resource_allocator), mesh_skin_names(resource_allocator),
      geometries(resource_allocator), triangle_mesh_names(resource_allocator),
      triangle_mesh_data(resource_allocator), triangle_meshes(resource_allocator),
      convex_mesh_names(resource_allocator), convex_mesh_data(resource_allocator), convex_meshes(resource_allocator),
      graph(0, resource_allocator), skin_names(resource_allocator), skins(resource_allocator)
{
}

// Also runs on a scene whose read failed, so it relies on read() having listed each object and
// cooked buffer as soon as it was made.
SceneResource::~SceneResource()
{
    for (MeshGeometry *geometry : geometries)
        allocator->make_delete(geometry);
    for (SkinData *skin : skins)
        allocator->make_delete(skin);
    for (const Array<SceneCookedMesh> *list : {&triangle_mesh_data, &convex_mesh_data})
        for (const SceneCookedMesh &cooked : *list)
            if (cooked.data)
                allocator->deallocate(cooked.data);
}

// Any false return leaves the lists partly filled for the destructor to free; nothing is undone
// here.
bool SceneResource::read(StreamReader &reader, const char *&out_error)
{
    SceneChunkReader chunks(reader, out_error);
    u8 skipped[HEADER_SKIP];
    // The bytes go into a local buffer that is never looked at; reading them just moves the reader
    // to the counts.
    reader.read_bytes(skipped, HEADER_SKIP);
    const u32 geometry_count = reader.read_u32(), triangle_count = reader.read_u32(),
              convex_count = reader.read_u32(), skin_count = reader.read_u32();
    if (reader.failed())
        return chunks.fail("the header ends early");
    // Every chunk the counts promise must fit in what is left before any list is sized from them.
    const u64 least = geometry_count * SCENE_GEOMETRY_CHUNK_MIN + (u64(triangle_count) + convex_count) * SCENE_CHUNK_HEADER +
                      SCENE_GRAPH_CHUNK_MIN + skin_count * SCENE_SKIN_CHUNK_MIN;
    // The least sizes are 92 bytes per geometry, 8 per cooked mesh, 12 for the graph and 20 per
    // skin. Two geometries, one triangle mesh and one skin need 184 + 8 + 12 + 20 = 224. The sums
    // are 64-bit, so large counts cannot wrap to a small total.
    if (least > reader.remaining())
        return chunks.fail(format_message("%u geometries, %u triangle meshes, %u convex meshes and %u skins need at "
                                          "least %llu bytes, %llu are left",
                                          geometry_count, triangle_count, convex_count, skin_count,
                                          static_cast<unsigned long long>(least),
                                          static_cast<unsigned long long>(reader.remaining())));
    // One reader serves every chunk in turn; open() points it at the next window.
    StreamReader chunk(*allocator);
    u32 name;

    mesh_names.grow(geometry_count);
    mesh_skin_names.grow(geometry_count);
    geometries.grow(geometry_count);
    for (u32 i = 0; i < geometry_count; ++i) {
        if (!chunks.open("geometry", i, name, chunk))
            return false;
        MeshGeometry *geometry = allocator->make_new<MeshGeometry>(*allocator);
        // Listed before parsing, so the geometry is freed with the scene if its record turns out
        // bad.
        geometries.push_back(geometry);
        mesh_names.push_back(name);
        // The record's first word names the mesh's skin, with 0 for none. It can be resolved only
        // after the skins, which come last in the stream.
        mesh_skin_names.push_back(chunk.read_u32());
        const char *reason = nullptr;
        if (!read_mesh_geometry(chunk, *geometry, reason))
            return chunks.fail(format_message("geometry chunk %u: %s", i, reason));
        // Catches a parse that reported success although it ran past the window.
        if (!chunks.check(chunk, "geometry", i))
            return false;
    }

    // References to one kind's lists, so a single loop body reads both kinds of cooked mesh.
    struct CookedList {
        const char *kind;
        u32 count;
        Array<u32> &names;
        Array<SceneCookedMesh> &data;
    };
    for (const CookedList &list : {CookedList{"triangle mesh", triangle_count, triangle_mesh_names, triangle_mesh_data},
                                   CookedList{"convex mesh", convex_count, convex_mesh_names, convex_mesh_data}}) {
        list.names.grow(list.count);
        list.data.grow(list.count);
        for (u32 i = 0; i < list.count; ++i) {
            if (!chunks.open(list.kind, i, name, chunk))
                return false;
            // The window was opened with a 32-bit size, so the cast loses nothing.
            const u32 size = u32(chunk.size());
            u8 *bytes = nullptr;
            // An empty chunk is kept as a null pointer with size 0, so its name still has an entry
            // at the same index.
            if (size) {
                MemoryBlock block = allocator->allocate(size, 4);
                if (!block.pointer)
                    return chunks.fail(format_message("%s chunk %u: no memory for %u cooked bytes", list.kind, i,
                                                      size));
                bytes = static_cast<u8 *>(block.pointer);
                chunk.read_bytes(bytes, size);
            }
            list.names.push_back(name);
            // From here the list owns the bytes, so this comes before the check that may return.
            list.data.push_back({bytes, size});
            if (!chunks.check(chunk, list.kind, i))
                return false;
        }
    }

    // There is exactly one graph chunk, and its name is read but not used.
    if (!chunks.open("scene graph", 0, name, chunk))
        return false;
    const char *reason = nullptr;
    // This must come before the skins, whose node indices are compared with the graph's node
    // count.
    if (!read_scene_graph_record(chunk, graph, reason))
        return chunks.fail(format_message("scene graph chunk: %s", reason));

    skin_names.grow(skin_count);
    skins.grow(skin_count);
    for (u32 i = 0; i < skin_count; ++i) {
        if (!chunks.open("skin", i, name, chunk))
            return false;
        SkinData *skin = allocator->make_new<SkinData>(*allocator);
        skins.push_back(skin);
        skin_names.push_back(name);
        if (!read_skin(chunk, *skin, reason))
            return chunks.fail(format_message("skin chunk %u: %s", i, reason));
        if (!chunks.check(chunk, "skin", i))
            return false;
        // The bones of a mesh built from the scene follow nodes of the scene's graph.
        for (u32 bone_node : skin->nodes)
            if (bone_node >= graph.node_count)
                return chunks.fail(
                    format_message("skin chunk %u names node %u of %u", i, bone_node, graph.node_count));
    }
    // A skinned mesh draws each batch with one of its skin's bone sets; unskinned ones never look.
    for (u32 i = 0; i < geometries.size(); ++i) {
        // A skin name that matches no skin is not an error: it gives -1 like name 0, and find_mesh
        // then returns the mesh without a skin.
        const i32 skin_index = mesh_skin_names[i] ? find_scene_name(skin_names, mesh_skin_names[i], skins) : -1;
        if (skin_index < 0)
            continue;
        // With two bone sets, batches may use 0 and 1; a batch asking for 2 fails the whole read.
        const SkinData *skin = skins[u32(skin_index)];
        for (const GeometryBatch &batch : geometries[i]->batches)
            if (batch.bone_set >= skin->bone_sets.size())
                return chunks.fail(format_message("geometry chunk %u draws bone set %u of %u", i, batch.bone_set,
                                                  skin->bone_sets.size()));
    }
    return true;
}

void SceneResource::create_render_resources(RenderResourceContext *context)
{
    for (MeshGeometry *geometry : geometries)
        geometry->create_render_resources(context);
}

void SceneResource::release_render_resources(RenderResourceContext *context)
{
    for (MeshGeometry *geometry : geometries)
        geometry->release_render_resources(context);
}

void SceneResource::create_physics_meshes(PhysicsSdk &physics)
{
    // Ties one kind's lists to the PhysicsSdk method that cooks its meshes, so both kinds share
    // the loop below.
    struct CookedList {
        const char *kind;
        Array<u32> &names;
        Array<SceneCookedMesh> &data;
        Array<void *> &meshes;
        void *(PhysicsSdk::*create)(const u8 *, u32);
    };
    for (const CookedList &list :
         {CookedList{"triangle mesh", triangle_mesh_names, triangle_mesh_data, triangle_meshes,
                     &PhysicsSdk::create_triangle_mesh},
          CookedList{"convex mesh", convex_mesh_names, convex_mesh_data, convex_meshes,
                     &PhysicsSdk::create_convex_mesh}}) {
        for (u32 i = 0; i < list.data.size(); ++i) {
            const SceneCookedMesh &cooked = list.data[i];
            void *mesh = (physics.*list.create)(cooked.data, cooked.size);
            // The physics library drops its own report of bad cooked bytes; without this the shape would vanish
            // silently.
            if (!mesh)
                log_error("Physics", format_message("scene %s `%s` could not be made from its %u cooked bytes",
                                                    list.kind, format_id32(IdString32::from_id(list.names[i])),
                                                    cooked.size));
            // A null is pushed too, to keep indices aligned with the names: if the second of three
            // meshes fails, the third name still finds the third mesh.
            list.meshes.push_back(mesh);
            // The bytes go as soon as the mesh is made, so the pointer must not be used
            // afterwards.
            if (cooked.data)
                allocator->deallocate(cooked.data);
        }
        // The entries now point at freed memory; clearing them keeps the destructor from freeing
        // it again and gives a second call nothing to do.
        list.data.clear();
    }
}

void SceneResource::release_physics_meshes(PhysicsSdk &physics)
{
    for (void *mesh : triangle_meshes)
        if (mesh)
            physics.release_triangle_mesh(mesh);
    for (void *mesh : convex_meshes)
        if (mesh)
            physics.release_convex_mesh(mesh);
    // The names stay, but with empty mesh lists the lookups find nothing instead of a released
    // mesh.
    triangle_meshes.clear();
    convex_meshes.clear();
}

// The returned pointers still belong to the scene and are valid only while it lives.
SceneMesh SceneResource::find_mesh(const SceneResource *scene, u32 name)
{
    if (!scene)
        return {};
    const i32 i = find_scene_name(scene->mesh_names, name, scene->geometries);
    if (i < 0)
        return {};
    SceneMesh found{scene->geometries[u32(i)], nullptr};
    const u32 skin_name = u32(i) < scene->mesh_skin_names.size() ? scene->mesh_skin_names[u32(i)] : 0;
    if (skin_name != 0) {
        const i32 skin = find_scene_name(scene->skin_names, skin_name, scene->skins);
        if (skin >= 0)
            found.skin = scene->skins[u32(skin)];
    }
    return found;
}

// Null can mean an unknown name, meshes not made yet, or a mesh that could not be made.
const void *SceneResource::find_triangle_mesh(const SceneResource *scene, u32 name)
{
    if (!scene)
        return nullptr;
    const i32 i = find_scene_name(scene->triangle_mesh_names, name, scene->triangle_meshes);
    return i < 0 ? nullptr : scene->triangle_meshes[u32(i)];
}

const void *SceneResource::find_convex_mesh(const SceneResource *scene, u32 name)
{
    if (!scene)
        return nullptr;
    const i32 i = find_scene_name(scene->convex_mesh_names, name, scene->convex_meshes);
    return i < 0 ? nullptr : scene->convex_meshes[u32(i)];
}

// Points at the scene's own member, so it must not be kept longer than the scene.
const SceneGraph *SceneResource::scene_graph(const SceneResource *scene)
{
    return scene ? &scene->graph : nullptr;
}

} // namespace ironfern
