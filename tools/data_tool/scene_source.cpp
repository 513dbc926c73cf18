/*
 * Builds a scene resource's bytes from config text: the text is parsed, nodes and meshes are read
 * into one SceneResourceDesc, and the writer turns that into bytes. Faults go into the shared
 * SourceText while reading carries on, so one run can name several. compile_scene_source asks it
 * after the parse and again after reading, and replaces the caller's bytes only when nothing
 * failed. Nodes are resolved in a single pass, which is why a parent must come before its
 * children.
 */
#include "scene_source.h"

#include "foundation/id_string.h"
#include "mesh_source.h"
#include "scene/local_transform.h"
#include "source_values.h"
#include "writers/scene_resource_writer.h"

#include <map>

namespace ironfern::data_tool {

namespace scene_source_detail {

// A scene graph holds at most this many nodes.
constexpr u32 MAX_SCENE_NODES = 65536;

void read_scene_nodes(SourceText &source, const ConfigValue &root, test::SceneResourceDesc &scene)
{
    static const char *const NODE_KEYS[] = {"name", "parent", "pose", "position", "rotation", "scale", nullptr};
    const ConfigValue *nodes = source.array(root, "", "nodes");
    if (!nodes) {
        if (!root.find_member("nodes"))
            source.fail("nodes", "a scene needs a list of nodes, its root first");
        return;
    }
    // The limit also keeps each index within the u16 that desc.parent is narrowed to: the highest
    // is 65535.
    if (nodes->array_size() == 0 || nodes->array_size() > MAX_SCENE_NODES) {
        source.fail("nodes", "a scene has 1 to " + std::to_string(MAX_SCENE_NODES) + " nodes");
        return;
    }
    std::map<std::string, u32> index_of;
    // Gets one matrix per turn of the loop, faulty nodes included, so that world[i] belongs to
    // node i.
    std::vector<Matrix4x4> world;
    for (u32 i = 0; i < nodes->array_size(); ++i) {
        const std::string path = "nodes[" + std::to_string(i) + "]";
        const ConfigValue &node = (*nodes->array())[i];
        test::UnitNodeDesc desc;
        Matrix4x4 parent_world = Matrix4x4::identity();
        SourcePose pose;
        if (!node.is_object()) {
            source.fail(path, "a node is an object ({ name = \"...\" })");
        } else {
            source.only_keys(node, path, "a node", NODE_KEYS);
            std::string name, parent;
            if (source.text(node, path, "name", true, name)) {
                desc.name = IdString32(name.c_str()).id;
                // insert keeps the first entry when a name repeats: with root, a, a the name a
                // stays at index 1 and the node at index 2 is refused. It runs before the parent
                // look-up, so a node can find itself there.
                if (!index_of.insert({name, i}).second)
                    source.fail(key_path(path, "name"), "a second node named \"" + name + "\"");
            }
            if (source.text(node, path, "parent", false, parent) && !parent.empty()) {
                auto found = index_of.find(parent);
                // A node naming itself finds its own index i, for which world has no matrix yet,
                // so it is refused like an unknown name.
                if (found == index_of.end() || found->second == i) {
                    source.fail(key_path(path, "parent"), "no node named \"" + parent + "\" before this one");
                } else {
                    desc.link_kind = 1;
                    desc.parent = u16(found->second);
                    parent_world = world[found->second];
                }
            }
            // A refused pose falls back to the default one, so later nodes still have a parent
            // matrix to work with.
            if (!read_pose(source, node, path, pose))
                pose = SourcePose();
        }
        // The local pose is stored as 15 floats: nine of rotation, position at 9 to 11 and scale
        // at 12 to 14.
        LocalTransform local = LocalTransform::identity();
        local.rotation = Matrix3x3::from_quaternion(pose.rotation);
        local.position = pose.position;
        local.scale = pose.scale;
        for (u32 k = 0; k < 9; ++k)
            desc.local[k] = local.rotation.m[k];
        const f32 rest[6] = {pose.position.x, pose.position.y, pose.position.z, pose.scale.x, pose.scale.y,
                             pose.scale.z};
        for (u32 k = 0; k < 6; ++k)
            desc.local[9 + k] = rest[k];
        // Local comes first, the parent's world second. The parent's matrix is final by now, as an
        // earlier turn pushed it; without a parent the identity leaves local unchanged.
        world.push_back(multiply(local.matrix(), parent_world));
        for (u32 k = 0; k < 16; ++k)
            desc.world[k] = world.back().m[k];
        scene.nodes.push_back(desc);
    }
}

void read_scene_meshes(SourceText &source, const ConfigValue &root, const ReadSourceFile &read_file,
                       test::SceneResourceDesc &scene)
{
    static const char *const MESH_KEYS[] = {"name", "obj", "materials", nullptr};
    const ConfigValue *meshes = source.array(root, "", "meshes");
    for (u32 i = 0; meshes && i < meshes->array_size(); ++i) {
        const std::string path = "meshes[" + std::to_string(i) + "]";
        const ConfigValue &entry = (*meshes->array())[i];
        if (!entry.is_object()) {
            source.fail(path, "a mesh is an object ({ name = \"...\", obj = \"...\", materials = [...] })");
            continue;
        }
        source.only_keys(entry, path, "a mesh", MESH_KEYS);
        test::SceneMeshDesc mesh;
        std::string name, why;
        if (source.text(entry, path, "name", true, name))
            mesh.name = IdString32(name.c_str()).id;
        const std::vector<std::string> materials = mesh_material_names(source, entry, path, "material slot");
        MeshSource geometry_source;
        // A mesh that fails here or below is left out of scene.meshes, and the loop goes on to the
        // next one.
        if (!mesh_from_obj_entry(source, entry, path, read_file, geometry_source))
            continue;
        if (!geometry_from_mesh(geometry_source, mesh.geometry, why)) {
            source.fail(path, why);
            continue;
        }
        // Two materials for three batches are reported as batch 2, counted from 0. Surplus names
        // pass this test and the loop below does not read them.
        if (materials.size() < mesh.geometry.batches.size()) {
            source.fail(key_path(path, "materials"),
                        "batch " + std::to_string(materials.size()) + " names no material (the mesh has " +
                            std::to_string(mesh.geometry.batches.size()) + " batches, one material each)");
            continue;
        }
        for (size_t b = 0; b < mesh.geometry.batches.size(); ++b)
            mesh.geometry.material_slots.push_back(IdString32(materials[b].c_str()).id);
        scene.meshes.push_back(std::move(mesh));
    }
}

} // namespace scene_source_detail

bool compile_scene_source(const std::string &relative, std::vector<u8> &in_out_bytes, const ReadSourceFile &read_file)
{
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    const ConfigValue &root = source.root();
    static const char *const SCENE_KEYS[] = {"nodes", "meshes", nullptr};
    source.only_keys(root, "", "a scene", SCENE_KEYS);
    test::SceneResourceDesc scene;
    scene_source_detail::read_scene_nodes(source, root, scene);
    scene_source_detail::read_scene_meshes(source, root, read_file, scene);
    if (!source.ok())
        return false;
    in_out_bytes = test::write_scene_resource(scene).bytes;
    return true;
}

} // namespace ironfern::data_tool
