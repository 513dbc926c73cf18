#include "unit_source.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/property_blob.h"
#include "scene/local_transform.h"
#include "flow_source.h"
#include "source_values.h"
#include "writers/unit_resource_writer.h"

#include <map>

namespace ironfern::data_tool {

namespace unit_source_detail {

constexpr u32 MAX_NODES = 65536;

// Booleans, numbers and texts at their IdString32 keys; an object becomes a nested table.
void add_script_data(SourceText &source, const ConfigValue &object, const std::string &path, PropertyBlob &blob,
                     u32 head)
{
    for (const auto &member : *object.object()) {
        const std::string at = key_path(path, member.key.c_str());
        const u32 key = IdString32(member.key.c_str()).id;
        const ConfigValue &value = member.value;
        bool stored = true;
        if (value.is_bool()) {
            const u32 b = value.bool_value() ? 1 : 0;
            stored = blob.set(head, key, 1, 4, &b);
        } else if (value.is_number()) {
            const f32 x = f32(value.number());
            stored = blob.set(head, key, 2, 4, &x);
        } else if (value.is_string()) {
            stored = blob.set(head, key, 3, value.string_length() + 1, value.c_str());
        } else if (value.is_object()) {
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

void put_u32(std::vector<u8> &out, u32 value)
{
    for (u32 k = 0; k < 4; ++k)
        out.push_back(u8(value >> (8 * k)));
}

} // namespace unit_source_detail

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

bool compile_unit_source(const std::string &relative, std::vector<u8> &in_out_bytes, std::vector<UnitBone> *out_bones,
                         std::string *out_simple_animation, const FindClip *find_clip)
{
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    const ConfigValue &root = source.root();
    static const char *const UNIT_KEYS[] = {"nodes", "script_data", "bones", "flow", "simple_animation",
                                            nullptr};
    static const char *const NODE_KEYS[] = {"name", "parent", "pose", "position", "rotation", "scale", nullptr};
    source.only_keys(root, "", "a unit", UNIT_KEYS);

    test::UnitResourceDesc unit;
    const ConfigValue *nodes = source.array(root, "", "nodes");
    if (!nodes && !root.find_member("nodes"))
        source.fail("nodes", "a unit needs a list of nodes, its root first");
    else if (nodes && (nodes->array_size() == 0 || nodes->array_size() > unit_source_detail::MAX_NODES))
        source.fail("nodes", "a unit has 1 to " + std::to_string(unit_source_detail::MAX_NODES) + " nodes");
    std::map<std::string, u32> index_of;
    std::map<u32, std::string> name_of_id;
    std::vector<Matrix4x4> world;
    std::vector<SourcePose> locals;
    std::string root_name;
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
        if (named && !index_of.insert({name, i}).second)
            source.fail(key_path(path, "name"), "a second node named \"" + name + "\"");
        if (named) {
            desc.name = IdString32(name.c_str()).id;
            auto [at, added] = name_of_id.insert({desc.name, name});
            if (!added && at->second != name)
                source.fail(key_path(path, "name"),
                            "\"" + name + "\" and \"" + at->second + "\" have the same id; rename one");
        }
        Matrix4x4 parent_world = Matrix4x4::identity();
        if (parented && !parent.empty()) {
            auto found = index_of.find(parent);
            if (found == index_of.end() || found->second == i) {
                source.fail(key_path(path, "parent"), "no node named \"" + parent + "\" before this one");
            } else {
                desc.link_kind = 1;
                desc.parent = u16(found->second);
                parent_world = world[found->second];
            }
        }
        locals.push_back(posed ? pose : SourcePose());
        LocalTransform local = LocalTransform::identity();
        if (posed) {
            local.rotation = Matrix3x3::from_quaternion(pose.rotation);
            local.position = pose.position;
            local.scale = pose.scale;
        }
        for (u32 k = 0; k < 9; ++k)
            desc.local[k] = local.rotation.m[k];
        desc.local[9] = local.position.x;
        desc.local[10] = local.position.y;
        desc.local[11] = local.position.z;
        desc.local[12] = local.scale.x;
        desc.local[13] = local.scale.y;
        desc.local[14] = local.scale.z;
        world.push_back(multiply(local.matrix(), parent_world));
        for (u32 k = 0; k < 16; ++k)
            desc.world[k] = world.back().m[k];
        unit.nodes.push_back(desc);
    }

    // The unit's flow, in the source form of a ".flow" file; its template is the unit's flow data defaults.
    if (const ConfigValue *flow = source.object(root, "", "flow")) {
        if (compile_flow_object(source, *flow, "flow", test::flow_node_types(), unit.flow_resource))
            unit.flow_data = flow_template_of(unit.flow_resource);
    }
    if (const ConfigValue *data = source.object(root, "", "script_data")) {
        PropertyBlob blob(*default_allocator());
        unit_source_detail::add_script_data(source, *data, "script_data", blob, PropertyBlob::ROOT);
        unit.script_data.assign(blob.bytes(), blob.bytes() + blob.size());
    }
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
            const SourcePose &rest = locals[node->second];
            bones.push_back({text, rest.position, rest.rotation, rest.scale});
        }
        // The unit names its bones resource by its own name: "units/crate.unit" has "units/crate.bones".
        unit.has_bones = 1;
        unit.bones_resource = IdString64(relative.substr(0, relative.rfind('.')).c_str()).id;
    }
    std::string simple;
    if (root.find_member("simple_animation") && source.text(root, "", "simple_animation", true, simple)) {
        if (bones.empty()) {
            source.fail("simple_animation", "a unit needs bones to play a simple animation");
        } else if (find_clip) {
            const std::vector<u8> *clip = (*find_clip)(simple);
            if (!clip) {
                source.fail("simple_animation", "no animation \"" + simple + "\" in the tree");
            } else {
                unit.simple_animation_data = *clip;
                test::UnitNamedList group;
                group.name = IdString32(simple.c_str()).id;
                for (const UnitBone &bone : bones)
                    group.list.push_back(index_of.at(bone.name));
                unit.simple_animation_groups = {group};
            }
        }
    }
    if (!source.ok())
        return false;
    if (out_simple_animation)
        *out_simple_animation = simple;
    if (out_bones)
        *out_bones = std::move(bones);
    in_out_bytes = test::write_unit_resource(unit).bytes;
    return true;
}

} // namespace ironfern::data_tool
