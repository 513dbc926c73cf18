/*
 * Compiles the text of a unit source into the bytes of a unit resource. compile_unit_source parses
 * the text and fills one UnitResourceDesc section by section; the nodes come first, because
 * actors, bones, meshes, lights and cameras refer to them by name through index_of. The helpers
 * above it turn script data, inline arrays, OBJ entries and material lists into the forms it
 * needs. Mistakes are gathered in SourceText and looked at together near the end, so one run can
 * report many, and the caller's buffers change only when there were none.
 */
#include "unit_source.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/property_blob.h"
#include "scene/local_transform.h"
#include "flow_source.h"
#include "mesh_source.h"
#include "source_values.h"
#include "unit_physics_source.h"
#include "writers/unit_resource_writer.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace ironfern::data_tool {

namespace unit_source_detail {

// The highest index this allows is 65535, the largest that a node's u16 parent can hold; a higher
// limit would cut parent indices short.
constexpr u32 MAX_NODES = 65536;

// Booleans, numbers and texts at their IdString32 keys; an object becomes a nested table.
void add_script_data(SourceText &source, const ConfigValue &object, const std::string &path, PropertyBlob &blob,
                     u32 head)
{
    for (const auto &member : *object.object()) {
        const std::string at = key_path(path, member.key.c_str());
        const u32 key = IdString32(member.key.c_str()).id;
        const ConfigValue &value = member.value;
        // Stays true for an unsupported value, which gets its own message, so that such a member
        // is not reported a second time as one that cannot be stored.
        bool stored = true;
        if (value.is_bool()) {
            // Widened to u32 because set() is told to take 4 bytes, more than a bool need hold.
            const u32 b = value.bool_value() ? 1 : 0;
            stored = blob.set(head, key, 1, 4, &b);
        } else if (value.is_number()) {
            const f32 x = f32(value.number());
            stored = blob.set(head, key, 2, 4, &x);
        } else if (value.is_string()) {
            // The size counts the closing zero, so the stored text stays a C string: "ab" takes 3
            // bytes.
            stored = blob.set(head, key, 3, value.string_length() + 1, value.c_str());
        } else if (value.is_object()) {
            // The nested table gets a head of its own in the same blob, and the recursion writes
            // under that head. END means that no table could be made, so the recursion must not
            // run with it.
            const u32 table = blob.reset_u32(head, key);
            stored = table != PropertyBlob::END;
            if (stored)
                add_script_data(source, value, at, blob, table);
        } else {
            source.fail(at, "script data holds booleans, numbers, texts and objects of them");
        }
        if (!stored)
            source.fail(at, "cannot be stored");
    }
}

// Lowest byte first, whatever the host's byte order: 0x01020304 is added as 04 03 02 01.
void put_u32(std::vector<u8> &out, u32 value)
{
    for (u32 k = 0; k < 4; ++k)
        out.push_back(u8(value >> (8 * k)));
}

// The member's array of finite numbers (whole numbers from 0 when whole), n per item; false (reported) when present
// and not that. Absent: true and nothing read.
bool number_list(SourceText &source, const ConfigValue &object, const std::string &path, const char *key, u32 n,
                 bool whole, std::vector<f64> &out)
{
    const ConfigValue *list = source.array(object, path, key);
    // array() gives null both for an absent key and for a value of the wrong kind; only an absent
    // or nil one counts as success here.
    if (!list)
        return !object.find_member(key) || object.find_member(key)->is_nil();
    const std::string at = key_path(path, key);
    for (u32 i = 0; i < list->array_size(); ++i) {
        const ConfigValue &v = (*list->array())[i];
        // A value that is no number becomes NAN, so the finite test below catches both cases at
        // once. Whole numbers may go up to 4294967295, the largest u32.
        const f64 x = v.is_number() ? v.number() : NAN;
        if (!std::isfinite(x) || (whole && (x < 0 || x != std::floor(x) || x > 4294967295.0))) {
            source.fail(at, whole ? "a list of whole numbers from 0" : "a list of finite numbers");
            return false;
        }
        out.push_back(x);
    }
    // This tests the size of out, so out has to come in empty. With n = 3, seven numbers are
    // refused, while an empty list passes and is left for the caller to judge.
    if (out.size() % n) {
        source.fail(at, std::to_string(n) + " numbers per item");
        return false;
    }
    return true;
}

// The geometry of inline arrays: one batch of the indexed triangles.
bool mesh_from_arrays(SourceText &source, const ConfigValue &entry, const std::string &path, MeshSource &out)
{
    std::vector<f64> positions, normals, uvs, indices;
    // In the calls that follow, number_list stands left of the && so that it runs even after an
    // earlier failure and each of the four lists can get its message.
    bool ok = number_list(source, entry, path, "positions", 3, false, positions);
    ok = number_list(source, entry, path, "normals", 3, false, normals) && ok;
    ok = number_list(source, entry, path, "uvs", 2, false, uvs) && ok;
    ok = number_list(source, entry, path, "indices", 3, true, indices) && ok;
    if (!ok)
        return false;
    const size_t count = positions.size() / 3;
    if (count == 0 || indices.empty()) {
        source.fail(path, "a mesh without an obj file gives \"positions\" and \"indices\"");
        return false;
    }
    if ((!normals.empty() && normals.size() / 3 != count) || (!uvs.empty() && uvs.size() / 2 != count)) {
        source.fail(path, "\"normals\" and \"uvs\" give one item per position");
        return false;
    }
    // Corners hold bare indices, so the range is settled before the first one is made: with 4
    // positions, 0 to 3 pass and 4 is refused.
    for (f64 i : indices)
        if (i >= f64(count)) {
            source.fail(key_path(path, "indices"), "index " + std::to_string(u64(i)) + " names no position (there are " +
                                                       std::to_string(count) + ", counted from 0)");
            return false;
        }
    out.positions.assign(positions.begin(), positions.end());
    out.normals.assign(normals.begin(), normals.end());
    out.uvs.assign(uvs.begin(), uvs.end());
    // Expects out to come in without batches, as the corners below go into batches[0].
    out.batches.emplace_back();
    for (f64 i : indices) {
        // The inline arrays share one index, so a corner takes its position, normal and uv from
        // the same place. -1 marks a normal or uv that the source does not give.
        MeshCorner corner;
        corner.position = i64(i);
        corner.normal = normals.empty() ? -1 : i64(i);
        corner.uv = uvs.empty() ? -1 : i64(i);
        out.batches[0].push_back(corner);
    }
    return true;
}

// Viewport visible and casting shadows.
constexpr u32 MESH_CULLING_FLAGS = 0x1 | 0x2;

} // namespace unit_source_detail

// Gives the names in list order, which is the order of the batches. An entry that is no text is
// skipped, which shifts the ones after it, but it has been reported, so the result counts only
// while source.ok() holds. A missing key is reported here, while an empty list passes and is left
// to the caller's comparison with the number of batches.
std::vector<std::string> mesh_material_names(SourceText &source, const ConfigValue &entry, const std::string &path,
                                             const char *what)
{
    std::vector<std::string> materials;
    const ConfigValue *list = source.array(entry, path, "materials");
    if (!list && !entry.find_member("materials"))
        source.fail(path, std::string("\"materials\" is missing: a mesh names a ") + what + " per batch");
    for (u32 k = 0; list && k < list->array_size(); ++k) {
        const ConfigValue &m = (*list->array())[k];
        if (!m.is_string() || m.string_length() == 0) {
            source.fail(key_path(path, "materials") + "[" + std::to_string(k) + "]",
                        std::string("not a text (a ") + what + " name in quotes)");
            continue;
        }
        materials.emplace_back(m.c_str(), m.string_length());
    }
    return materials;
}

// A file that is missing or does not parse is reported at the obj key of the entry, the second
// with the reason that mesh_from_obj left in why. What out holds after false is not to be used.
bool mesh_from_obj_entry(SourceText &source, const ConfigValue &entry, const std::string &path,
                         const ReadSourceFile &read_file, MeshSource &out)
{
    std::string obj, text, why;
    if (!source.text(entry, path, "obj", true, obj))
        return false;
    const std::string at = key_path(path, "obj");
    if (!read_file || !read_file(obj, text)) {
        source.fail(at, "no file \"" + obj + "\" in this source");
        return false;
    }
    if (!mesh_from_obj(text, out, why)) {
        source.fail(at, "\"" + obj + "\" " + why);
        return false;
    }
    return true;
}

// The layout is little-endian words: the bone count, a 1, one name id per bone in the given order,
// and the count again. Two bones give five words, 20 bytes. Only the names go in; the rest poses
// that a UnitBone also holds are not written here.
std::vector<u8> write_bones_resource(const std::vector<UnitBone> &bones)
{
    std::vector<u8> out;
    unit_source_detail::put_u32(out, u32(bones.size()));
    unit_source_detail::put_u32(out, 1);
    for (const UnitBone &bone : bones)
        unit_source_detail::put_u32(out, IdString32(bone.name.c_str()).id);
    unit_source_detail::put_u32(out, u32(bones.size()));
    return out;
}

// The order of the sections matters: nodes fill index_of, bones take their rest poses from locals,
// and the simple animation needs the finished bones. in_out_bytes comes in as source text and
// leaves as the resource; on false it and the optional outputs keep what they held.
bool compile_unit_source(const std::string &relative, std::vector<u8> &in_out_bytes, std::vector<UnitBone> *out_bones,
                         const ReadSourceFile &read_file, std::string *out_simple_animation,
                         const FindClip *find_clip)
{
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    // Only this first failure ends the run at once; mistakes found from here on are gathered until
    // the test near the end.
    if (!source.ok())
        return false;
    const ConfigValue &root = source.root();
    static const char *const UNIT_KEYS[] = {"nodes",  "script_data",      "bones",  "flow",    "meshes",
                                            "actors", "simple_animation", "lights", "cameras", nullptr};
    static const char *const NODE_KEYS[] = {"name", "parent", "pose", "position", "rotation", "scale", nullptr};
    source.only_keys(root, "", "a unit", UNIT_KEYS);

    test::UnitResourceDesc unit;
    const ConfigValue *nodes = source.array(root, "", "nodes");
    // array() does not report an absent key, so a missing list needs a message of its own.
    if (!nodes && !root.find_member("nodes"))
        source.fail("nodes", "a unit needs a list of nodes, its root first");
    else if (nodes && (nodes->array_size() == 0 || nodes->array_size() > unit_source_detail::MAX_NODES))
        source.fail("nodes", "a unit has 1 to " + std::to_string(unit_source_detail::MAX_NODES) + " nodes");
    // index_of finds nodes by their text, for links from other sections; name_of_id watches for
    // two names with one id. world and locals are read by node index, so they have to grow by one
    // with each node.
    std::map<std::string, u32> index_of;
    std::map<u32, std::string> name_of_id;
    std::vector<Matrix4x4> world;
    std::vector<SourcePose> locals;
    std::string root_name;
    // A list over the limit has been reported and is not walked at all, which keeps the u16 cast
    // of the parent below in range.
    for (u32 i = 0; nodes && nodes->array_size() <= unit_source_detail::MAX_NODES && i < nodes->array_size(); ++i) {
        const std::string path = "nodes[" + std::to_string(i) + "]";
        const ConfigValue &node = (*nodes->array())[i];
        if (!node.is_object()) {
            source.fail(path, "a node is an object ({ name = \"...\" })");
            // Keeps node indices and world matrices in step for the nodes after it.
            world.push_back(Matrix4x4::identity());
            locals.push_back({});
            unit.nodes.push_back({});
            continue;
        }
        source.only_keys(node, path, "a node", NODE_KEYS);
        test::UnitNodeDesc desc;
        std::string name, parent;
        SourcePose pose;
        const bool named = source.text(node, path, "name", true, name);
        const bool parented = source.text(node, path, "parent", false, parent);
        const bool posed = read_pose(source, node, path, pose);
        if (named && i == 0)
            root_name = name;
        // insert keeps the first entry, so after a duplicate the name still leads to the earlier
        // node.
        if (named && !index_of.insert({name, i}).second)
            source.fail(key_path(path, "name"), "a second node named \"" + name + "\"");
        if (named) {
            desc.name = IdString32(name.c_str()).id;
            // The node keeps only the id of its name, so two different texts with one id are
            // refused. Equal texts are passed over here because the test above has just reported
            // them.
            auto [at, added] = name_of_id.insert({desc.name, name});
            if (!added && at->second != name)
                source.fail(key_path(path, "name"),
                            "\"" + name + "\" and \"" + at->second + "\" have the same id; rename one");
        }
        Matrix4x4 parent_world = Matrix4x4::identity();
        if (parented && !parent.empty()) {
            auto found = index_of.find(parent);
            // A parent must come earlier in the list, since its matrix is taken from world. The
            // node's own name is already in index_of at this point, so a node that names itself
            // would be found and has to be excluded by its index.
            if (found == index_of.end() || found->second == i) {
                source.fail(key_path(path, "parent"), "no node named \"" + parent + "\" before this one");
            } else {
                desc.link_kind = 1;
                desc.parent = u16(found->second);
                parent_world = world[found->second];
            }
        }
        // Kept for the bones section, which takes a bone's rest pose from here.
        locals.push_back(posed ? pose : SourcePose());
        LocalTransform local = LocalTransform::identity();
        if (posed) {
            local.rotation = Matrix3x3::from_quaternion(pose.rotation);
            local.position = pose.position;
            local.scale = pose.scale;
        }
        // The nine rotation values come first, then position from 9, then scale from 12.
        for (u32 k = 0; k < 9; ++k)
            desc.local[k] = local.rotation.m[k];
        desc.local[9] = local.position.x;
        desc.local[10] = local.position.y;
        desc.local[11] = local.position.z;
        desc.local[12] = local.scale.x;
        desc.local[13] = local.scale.y;
        desc.local[14] = local.scale.z;
        // The left matrix is applied first, so a node's own transform comes before its parent's: a
        // child at (1, 0, 0) under an unturned, unscaled parent at (0, 2, 0) ends up at (1, 2, 0).
        // The parent's entry already includes its own ancestors, so one product is enough.
        world.push_back(multiply(local.matrix(), parent_world));
        for (u32 k = 0; k < 16; ++k)
            desc.world[k] = world.back().m[k];
        unit.nodes.push_back(desc);
    }

    // The unit's flow, in the source form of a ".flow" file; its template is the unit's flow data defaults.
    if (const ConfigValue *flow = source.object(root, "", "flow")) {
        // The template is read from the finished flow bytes, so it is taken only when the flow
        // compiled.
        if (compile_flow_object(source, *flow, "flow", test::flow_node_types(), unit.flow_resource))
            unit.flow_data = flow_template_of(unit.flow_resource);
    }
    if (const ConfigValue *data = source.object(root, "", "script_data")) {
        // The blob is only a workspace; its bytes are copied into the unit before it goes out of
        // scope.
        PropertyBlob blob(*default_allocator());
        unit_source_detail::add_script_data(source, *data, "script_data", blob, PropertyBlob::ROOT);
        unit.script_data.assign(blob.bytes(), blob.bytes() + blob.size());
    }
    // Its physics actors, their shapes and cooked meshes (unit_physics_source.h).
    compile_unit_actors(source, root, index_of, read_file, unit.actors);
    std::vector<UnitBone> bones;
    if (const ConfigValue *names = source.array(root, "", "bones")) {
        if (names->array_size() == 0 || names->array_size() > unit_source_detail::MAX_NODES)
            source.fail("bones", "a unit's bones are 1 to " + std::to_string(unit_source_detail::MAX_NODES) +
                                     " node names, the root bone first");
        std::map<u32, std::string> bone_ids;
        for (u32 i = 0; i < names->array_size() && i < unit_source_detail::MAX_NODES; ++i) {
            const std::string path = "bones[" + std::to_string(i) + "]";
            const ConfigValue &name = (*names->array())[i];
            if (!name.is_string() || name.string_length() == 0) {
                source.fail(path, "not a text (a node name in quotes)");
                continue;
            }
            const std::string text(name.c_str(), name.string_length());
            auto node = index_of.find(text);
            if (node == index_of.end()) {
                source.fail(path, "no node named \"" + text + "\"");
                continue;
            }
            // Blenders find a bone's node by the id of its name; two bones of one id would drive one node twice.
            auto [listed, added] = bone_ids.insert({IdString32(text.c_str()).id, text});
            if (!added) {
                source.fail(path, listed->second == text
                                      ? "\"" + text + "\" is listed twice"
                                      : "\"" + text + "\" and \"" + listed->second + "\" have the same id; rename one");
                continue;
            }
            // Clips give the first bone's channel to the unit's root: any other node there would leave the root at
            // its rest pose whenever a clip plays.
            if (i == 0 && node->second != 0) {
                source.fail(path, "the first bone is the unit's root node (\"" + root_name +
                                      "\", the first node), not \"" + text + "\"");
                continue;
            }
            // The rest pose is the node's pose relative to its parent, not its place in the unit.
            const SourcePose &rest = locals[node->second];
            bones.push_back({text, rest.position, rest.rotation, rest.scale});
        }
        // The unit names its bones resource by its own name: "units/crate.unit" has "units/crate.bones".
        unit.has_bones = 1;
        unit.bones_resource = IdString64(relative.substr(0, relative.rfind('.')).c_str()).id;
    }
    if (const ConfigValue *meshes = source.array(root, "", "meshes")) {
        static const char *const MESH_KEYS[] = {"name", "node", "obj", "positions", "normals", "uvs", "indices",
                                                "materials", nullptr};
        // Shared by all meshes of the unit, so a material used twice gets one slot. A std::map is
        // walked in rising key order, and the copy into unit.material_slots below relies on that
        // to come out sorted.
        std::map<u32, std::string> slots; // slot name (the material's IdString32) -> material
        for (u32 i = 0; i < meshes->array_size(); ++i) {
            const std::string path = "meshes[" + std::to_string(i) + "]";
            const ConfigValue &entry = (*meshes->array())[i];
            if (!entry.is_object()) {
                source.fail(path, "a mesh is an object ({ name = \"...\", obj = \"...\", materials = [...] })");
                continue;
            }
            source.only_keys(entry, path, "a mesh", MESH_KEYS);
            std::string name, node_name;
            test::UnitMeshDesc mesh;
            mesh.culling_flags = unit_source_detail::MESH_CULLING_FLAGS;
            if (source.text(entry, path, "name", true, name))
                mesh.name = IdString32(name.c_str()).id;
            if (source.text(entry, path, "node", false, node_name) && !node_name.empty()) {
                auto found = index_of.find(node_name);
                if (found == index_of.end())
                    source.fail(key_path(path, "node"), "no node named \"" + node_name + "\"");
                else
                    mesh.node = found->second;
            }
            const std::vector<std::string> materials = mesh_material_names(source, entry, path, "material resource");

            MeshSource geometry_source;
            bool read = false;
            // The obj key decides: when it is there, the inline arrays of the entry are not read.
            if (entry.find_member("obj")) {
                read = mesh_from_obj_entry(source, entry, path, read_file, geometry_source);
            } else {
                read = unit_source_detail::mesh_from_arrays(source, entry, path, geometry_source);
            }
            if (!read)
                continue;
            test::UnitGeometryDesc geometry;
            std::string why;
            if (!geometry_from_mesh(geometry_source, geometry, why)) {
                source.fail(path, why);
                continue;
            }
            // More materials than batches are let through, and the extra ones get no slot. With 2
            // materials for 3 batches the message names batch 2, the first without a material,
            // counted from 0.
            if (materials.size() < geometry.batches.size()) {
                source.fail(key_path(path, "materials"),
                            "batch " + std::to_string(materials.size()) + " names no material (the mesh has " +
                                std::to_string(geometry.batches.size()) + " batches, one material each)");
                continue;
            }
            // Slot b belongs to batch b, so the order of the materials list carries through. The
            // slot is the 32-bit id of the material's name; the 64-bit id of the same name is
            // stored beside it once all meshes are done.
            for (size_t b = 0; b < geometry.batches.size(); ++b) {
                const u32 slot = IdString32(materials[b].c_str()).id;
                auto [at, added] = slots.insert({slot, materials[b]});
                if (!added && at->second != materials[b])
                    source.fail(key_path(path, "materials"),
                                "\"" + materials[b] + "\" and \"" + at->second + "\" have the same id; rename one");
                geometry.material_slots.push_back(slot);
            }
            // Taken before the next line moves the geometry away.
            mesh.bounding_volume = geometry.bounding_volume;
            unit.geometries.push_back(std::move(geometry));
            // Read after the push, so geometry numbers count from 1: the first mesh that is kept
            // gets 1.
            mesh.geometry = u32(unit.geometries.size());
            unit.meshes.push_back(mesh);
        }
        // Found by binary search on the slot name.
        for (const auto &[slot, material] : slots)
            unit.material_slots.push_back({slot, IdString64(material.c_str()).id});
    }
    if (const ConfigValue *lights = source.array(root, "", "lights")) {
        static const char *const LIGHT_KEYS[] = {"name", "node", "type", "color", "intensity", "falloff", nullptr};
        // A name's position in this list is the number stored as the light's type, so spot is 1
        // and the order must stay. The search below uses 4 as the length of the list.
        static const char *const TYPES[] = {"omni", "spot", "box", "directional"};
        for (u32 i = 0; i < lights->array_size(); ++i) {
            const std::string path = "lights[" + std::to_string(i) + "]";
            const ConfigValue &entry = (*lights->array())[i];
            if (!entry.is_object()) {
                source.fail(path, "a light is an object ({ name = \"...\", node = \"...\", intensity = 1 })");
                continue;
            }
            source.only_keys(entry, path, "a light", LIGHT_KEYS);
            test::UnitLightDesc light;
            // What a light description holds when nothing is said: white, intensity 1, falloff from 0 to 8, a
            // spot cone of pi, shadow depth bias 0.4.
            light.values = {1, 1, 1, 1, 0, 8, 0, 0, 3.14159f, 0, 0.4f};
            std::string name, node_name, type;
            if (source.text(entry, path, "name", true, name))
                light.name = IdString32(name.c_str()).id;
            if (source.text(entry, path, "node", false, node_name) && !node_name.empty()) {
                auto found = index_of.find(node_name);
                if (found == index_of.end())
                    source.fail(key_path(path, "node"), "no node named \"" + node_name + "\"");
                else
                    light.node = found->second;
            }
            if (source.text(entry, path, "type", false, type) && !type.empty()) {
                u32 k = 0;
                while (k < 4 && type != TYPES[k])
                    ++k;
                if (k == 4)
                    source.fail(key_path(path, "type"), "\"" + type + "\" is none of omni, spot, box, directional");
                else
                    light.type = k;
            }
            // The values are written over the defaults in place: color goes to 0 to 2, intensity
            // to 3, falloff to 4 and 5. A key that is left out keeps its default.
            if (entry.find_member("color"))
                source.numbers(entry, path, "color", 3, light.values.data());
            if (entry.find_member("falloff"))
                source.numbers(entry, path, "falloff", 2, light.values.data() + 4);
            if (const ConfigValue *intensity = entry.find_member("intensity")) {
                if (intensity->is_number())
                    light.values[3] = f32(intensity->number());
                else
                    source.fail(key_path(path, "intensity"), "not a number");
            }
            unit.lights.push_back(light);
        }
    }
    if (const ConfigValue *cameras = source.array(root, "", "cameras")) {
        static const char *const CAMERA_KEYS[] = {"name", "node", "near_range", "far_range", "vertical_fov", nullptr};
        for (u32 i = 0; i < cameras->array_size(); ++i) {
            const std::string path = "cameras[" + std::to_string(i) + "]";
            const ConfigValue &entry = (*cameras->array())[i];
            if (!entry.is_object()) {
                source.fail(path, "a camera is an object ({ name = \"...\", node = \"...\", vertical_fov = 0.8 })");
                continue;
            }
            source.only_keys(entry, path, "a camera", CAMERA_KEYS);
            // A mono perspective camera; both eyes hold the same field of view, as a stereo switch would find them.
            test::UnitCameraDesc camera;
            camera.projection_type = 1;
            // A quarter of pi, 45 degrees, unless the source gives another angle.
            f32 fov = 0.785398f;
            std::string name, node_name;
            if (source.text(entry, path, "name", true, name))
                camera.name = IdString32(name.c_str()).id;
            if (source.text(entry, path, "node", false, node_name) && !node_name.empty()) {
                auto found = index_of.find(node_name);
                if (found == index_of.end())
                    source.fail(key_path(path, "node"), "no node named \"" + node_name + "\"");
                else
                    camera.node = found->second;
            }
            // False when the key holds something other than a finite number (reported).
            const auto scalar = [&](const char *key, f32 &out) {
                const ConfigValue *value = entry.find_member(key);
                // An absent key counts as success and leaves out alone, so the range tests below
                // run on the default too.
                if (!value)
                    return true;
                if (!value->is_number() || !std::isfinite(f32(value->number()))) {
                    source.fail(key_path(path, key), "not a finite number");
                    return false;
                }
                out = f32(value->number());
                return true;
            };
            // The far range is compared with the near range, so near has to be read first. When
            // near is 0 or less, far is not looked at in this run. Far must be greater, not equal:
            // near 5 with far 5 is refused.
            if (scalar("near_range", camera.near_range) && !(camera.near_range > 0.0f))
                source.fail(key_path(path, "near_range"), "a camera's near range is above 0");
            else if (scalar("far_range", camera.far_range) && !(camera.far_range > camera.near_range))
                source.fail(key_path(path, "far_range"), "a camera's far range is beyond its near range");
            if (scalar("vertical_fov", fov) && !(fov > 0.0f && fov < 3.14159265f))
                source.fail(key_path(path, "vertical_fov"), "a vertical field of view is between 0 and pi radians");
            // The values of the two eyes stand seven apart in the array.
            camera.eyes[0] = fov;
            camera.eyes[7] = fov;
            unit.cameras.push_back(camera);
        }
    }
    std::string simple;
    // text() is called here as for a required key, so the member is looked up first; otherwise a
    // unit without a simple animation would be refused.
    if (root.find_member("simple_animation") && source.text(root, "", "simple_animation", true, simple)) {
        if (bones.empty()) {
            source.fail("simple_animation", "a unit needs bones to play a simple animation");
        } else if (find_clip) {
            // Reached only when the caller gave a lookup. Without one the name is not checked, the
            // unit is written without clip data, and the name still goes out through
            // out_simple_animation.
            const std::vector<u8> *clip = (*find_clip)(simple);
            if (!clip) {
                source.fail("simple_animation", "no animation \"" + simple + "\" in the tree");
            } else {
                unit.simple_animation_data = *clip;
                test::UnitNamedList group;
                group.name = IdString32(simple.c_str()).id;
                // The list holds node indices in bone order, so entry k is the node of bone k.
                // at() cannot miss, since a bone is added only after its name was found in
                // index_of.
                for (const UnitBone &bone : bones)
                    group.list.push_back(index_of.at(bone.name));
                unit.simple_animation_groups = {group};
            }
        }
    }
    // The one gate for what was reported in the sections above, actors and meshes included. It
    // stands before the first write to the caller's data, and it keeps partly filled descriptions
    // from the writer.
    if (!source.ok())
        return false;
    if (out_simple_animation)
        *out_simple_animation = simple;
    // bones may be moved away here because its last use, in the animation group, is behind it.
    if (out_bones)
        *out_bones = std::move(bones);
    in_out_bytes = test::write_unit_resource(unit).bytes;
    return true;
}

} // namespace ironfern::data_tool
