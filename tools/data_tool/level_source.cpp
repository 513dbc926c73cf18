#include "level_source.h"

#include "flow_source.h"
#include "foundation/id_string.h"
#include "source_values.h"
#include "writers/level_writer.h"
#include "writers/navigation_mesh_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace ironfern::data_tool {

namespace level_source_detail {

constexpr u32 MAX_UNITS = 1u << 20;

// Flat script data: each member at the path of its IdString32 key.
std::vector<u8> script_data(SourceText &source, const ConfigValue &object, const std::string &path)
{
    test::ScriptDataWriter writer;
    for (const auto &member : *object.object()) {
        const std::vector<u32> key = {IdString32(member.key.c_str()).id};
        const ConfigValue &value = member.value;
        if (value.is_bool())
            writer.boolean(key, value.bool_value());
        else if (value.is_number())
            writer.number(key, f32(value.number()));
        else if (value.is_string())
            writer.string(key, std::string(value.c_str(), value.string_length()));
        else
            source.fail(key_path(path, member.key.c_str()), "a level's script data holds booleans, numbers and texts");
    }
    return writer.bytes();
}

// The texts of a list member; each must be unique within it.
bool text_list(SourceText &source, const ConfigValue &object, const std::string &path, const char *key,
               std::vector<std::string> &out)
{
    const ConfigValue *list = source.array(object, path, key);
    if (!list)
        return !object.find_member(key) || object.find_member(key)->is_nil();
    bool ok = true;
    std::set<std::string> seen;
    for (u32 i = 0; i < list->array_size(); ++i) {
        const ConfigValue &element = (*list->array())[i];
        const std::string at = key_path(path, key) + "[" + std::to_string(i) + "]";
        if (!element.is_string() || element.string_length() == 0 ||
            std::string(element.c_str()).size() != element.string_length()) {
            source.fail(at, "not a name in quotes");
            ok = false;
        } else if (!seen.insert(element.c_str()).second) {
            source.fail(at, std::string("\"") + element.c_str() + "\" is listed twice");
            ok = false;
        } else {
            out.push_back(element.c_str());
        }
    }
    return ok;
}

// One polygon's vertex numbers: 3 to 6, each below vertex_count. what names them for messages.
bool polygon_indices(const std::vector<long long> &numbers, size_t vertex_count, std::vector<u16> &out,
                     std::string &why)
{
    if (numbers.size() < 3 || numbers.size() > 6) {
        why = "a polygon has 3 to 6 vertices, not " + std::to_string(numbers.size());
        return false;
    }
    for (long long v : numbers) {
        if (v < 0 || u64(v) >= vertex_count) {
            why = "names vertex " + std::to_string(v) + " of " + std::to_string(vertex_count) +
                  " (vertices count from 0)";
            return false;
        }
        out.push_back(u16(v));
    }
    return true;
}

// navigation = { vertices = [[x, y, z], ...], polygons = [[0, 1, 2], ...] }
bool navigation_from_config(SourceText &source, const ConfigValue &navigation, test::NavigationMeshSource &out)
{
    const ConfigValue *vertices = source.array(navigation, "navigation", "vertices");
    const ConfigValue *polygons = source.array(navigation, "navigation", "polygons");
    if (!vertices || !polygons) {
        source.fail("navigation", "a navigation mesh is { vertices = [[x, y, z], ...], polygons = [[0, 1, 2], ...] } "
                                  "or { obj = \"file.obj\" }");
        return false;
    }
    if (vertices->array_size() > 0xffff || polygons->array_size() > 0xffff) {
        source.fail("navigation", "a navigation mesh holds at most 65535 vertices and 65535 polygons");
        return false;
    }
    bool ok = true;
    for (u32 i = 0; i < vertices->array_size(); ++i) {
        const ConfigValue &v = (*vertices->array())[i];
        const std::string at = "navigation.vertices[" + std::to_string(i) + "]";
        f32 xyz[3];
        bool fine = v.is_array() && v.array_size() == 3;
        for (u32 k = 0; fine && k < 3; ++k) {
            const ConfigValue &c = (*v.array())[k];
            xyz[k] = f32(c.number());
            fine = c.is_number() && std::isfinite(xyz[k]);
        }
        if (!fine) {
            source.fail(at, "a vertex is three finite numbers [x, y, z]");
            ok = false;
            continue;
        }
        out.vertices.push_back({xyz[0], xyz[1], xyz[2]});
    }
    for (u32 i = 0; i < polygons->array_size(); ++i) {
        const ConfigValue &p = (*polygons->array())[i];
        const std::string at = "navigation.polygons[" + std::to_string(i) + "]";
        std::vector<long long> numbers;
        bool fine = p.is_array();
        for (u32 k = 0; fine && k < p.array_size(); ++k) {
            const ConfigValue &c = (*p.array())[k];
            fine = c.is_number() && c.number() == std::floor(c.number()) && std::fabs(c.number()) < 1e9;
            if (fine)
                numbers.push_back((long long)c.number());
        }
        if (!fine) {
            source.fail(at, "a polygon is a list of whole vertex numbers");
            ok = false;
            continue;
        }
        std::vector<u16> polygon;
        std::string why;
        if (!polygon_indices(numbers, vertices->array_size(), polygon, why)) {
            source.fail(at, why);
            ok = false;
            continue;
        }
        out.polygons.push_back(polygon);
    }
    return ok;
}

// The v and f lines of a Wavefront OBJ file (1-based or negative vertex numbers; texture and normal numbers after
// a slash are ignored; other lines are skipped). Problems go to why with the OBJ line.
bool navigation_from_obj(const std::string &text, test::NavigationMeshSource &out, std::string &why)
{
    std::istringstream lines(text);
    std::string line;
    for (u32 number = 1; std::getline(lines, line); ++number) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (kind == "v") {
            f32 x, y, z;
            if (!(words >> x >> y >> z) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
                why = where + "a vertex is \"v x y z\" with finite numbers";
                return false;
            }
            if (out.vertices.size() == 0xffff) {
                why = where + "a navigation mesh holds at most 65535 vertices";
                return false;
            }
            out.vertices.push_back({x, y, z});
        } else if (kind == "f") {
            std::vector<long long> numbers;
            std::string word;
            while (words >> word) {
                char *end = nullptr;
                const long long v = std::strtoll(word.c_str(), &end, 10);
                if (end == word.c_str() || (*end != '\0' && *end != '/') || v == 0) {
                    why = where + "\"" + word + "\" is not a vertex number";
                    return false;
                }
                numbers.push_back(v < 0 ? (long long)out.vertices.size() + v : v - 1);
            }
            if (out.polygons.size() == 0xffff) {
                why = where + "a navigation mesh holds at most 65535 polygons";
                return false;
            }
            std::vector<u16> polygon;
            std::string problem;
            if (!polygon_indices(numbers, out.vertices.size(), polygon, problem)) {
                // OBJ files count vertices from 1.
                for (long long &v : numbers)
                    ++v;
                why = where + (numbers.size() < 3 || numbers.size() > 6
                                   ? problem
                                   : "a face names a vertex the file has not given (it has " +
                                         std::to_string(out.vertices.size()) + ", counted from 1)");
                return false;
            }
            out.polygons.push_back(polygon);
        }
    }
    return true;
}

} // namespace level_source_detail

bool compile_level_source(const std::string &relative, const FindUnit &find_unit, std::vector<u8> &in_out_bytes,
                          const ReadSourceFile &read_file)
{
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    const ConfigValue &root = source.root();
    static const char *const LEVEL_KEYS[] = {"units", "object_sets", "level_unit", "script_data", "flow",
                                             "navigation", nullptr};
    static const char *const UNIT_KEYS[] = {"unit",  "name",        "pose",        "position", "rotation",
                                            "scale", "object_sets", "script_data", nullptr};
    source.only_keys(root, "", "a level", LEVEL_KEYS);

    test::LevelDesc level;
    std::vector<std::string> sets;
    level_source_detail::text_list(source, root, "", "object_sets", sets);
    std::map<u32, std::string> set_ids;
    for (u32 i = 0; i < sets.size(); ++i) {
        auto [at, added] = set_ids.insert({IdString32(sets[i].c_str()).id, sets[i]});
        if (!added)
            source.fail("object_sets[" + std::to_string(i) + "]",
                        "\"" + sets[i] + "\" and \"" + at->second + "\" have the same id; rename one");
    }
    level.object_sets = sets;

    const ConfigValue *units = source.array(root, "", "units");
    if (units && units->array_size() > level_source_detail::MAX_UNITS)
        source.fail("units", "a level places at most " + std::to_string(level_source_detail::MAX_UNITS) + " units");
    std::set<std::string> names;
    for (u32 i = 0; units && units->array_size() <= level_source_detail::MAX_UNITS && i < units->array_size(); ++i) {
        const std::string path = "units[" + std::to_string(i) + "]";
        const ConfigValue &entry = (*units->array())[i];
        if (!entry.is_object()) {
            source.fail(path, "a placed unit is an object ({ unit = \"...\" })");
            continue;
        }
        source.only_keys(entry, path, "a placed unit", UNIT_KEYS);
        test::LevelUnitDesc desc;
        std::string resource, name;
        if (source.text(entry, path, "unit", true, resource)) {
            if (!find_unit(resource))
                source.fail(key_path(path, "unit"), "no unit \"" + resource + "\" (a \"" + resource +
                                                        ".unit\" source that compiles) in this source");
            desc.resource = IdString64(resource.c_str()).id;
        }
        if (source.text(entry, path, "name", false, name) && !name.empty()) {
            if (!names.insert(name).second)
                source.fail(key_path(path, "name"), "a second unit named \"" + name + "\"");
            desc.name = desc.id = IdString64(name.c_str()).id;
        }
        SourcePose pose;
        if (read_pose(source, entry, path, pose)) {
            desc.position = {pose.position.x, pose.position.y, pose.position.z};
            desc.rotation = {pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w};
            desc.scale = {pose.scale.x, pose.scale.y, pose.scale.z};
        }
        std::vector<std::string> unit_sets;
        level_source_detail::text_list(source, entry, path, "object_sets", unit_sets);
        for (u32 k = 0; k < unit_sets.size(); ++k) {
            if (std::find(sets.begin(), sets.end(), unit_sets[k]) == sets.end())
                source.fail(key_path(path, "object_sets") + "[" + std::to_string(k) + "]",
                            "\"" + unit_sets[k] + "\" is not one of the level's object_sets");
            desc.object_sets.push_back(IdString32(unit_sets[k].c_str()).id);
        }
        if (const ConfigValue *data = source.object(entry, path, "script_data"))
            desc.script_data = level_source_detail::script_data(source, *data, key_path(path, "script_data"));
        level.units.push_back(desc);
    }

    std::string level_unit;
    if (source.text(root, "", "level_unit", false, level_unit) && !level_unit.empty()) {
        if (const std::vector<u8> *bytes = find_unit(level_unit))
            level.level_unit = *bytes;
        else
            source.fail("level_unit", "no unit \"" + level_unit + "\" (a \"" + level_unit +
                                          ".unit\" source that compiles) in this source");
    }
    if (const ConfigValue *data = source.object(root, "", "script_data"))
        level.script_data = level_source_detail::script_data(source, *data, "script_data");
    // The level's flow, in the source form of a ".flow" file.
    if (const ConfigValue *flow = source.object(root, "", "flow"))
        compile_flow_object(source, *flow, "flow", test::flow_node_types(), level.flow);
    if (const ConfigValue *navigation = source.object(root, "", "navigation")) {
        static const char *const NAVIGATION_KEYS[] = {"vertices", "polygons", "obj", nullptr};
        source.only_keys(*navigation, "navigation", "a navigation mesh", NAVIGATION_KEYS);
        test::NavigationMeshSource mesh;
        std::string obj;
        bool read = false;
        if (navigation->find_member("obj")) {
            if (source.text(*navigation, "navigation", "obj", true, obj)) {
                std::string text, why;
                if (!read_file || !read_file(obj, text))
                    source.fail("navigation.obj", "no file \"" + obj + "\" in this source");
                else if (!level_source_detail::navigation_from_obj(text, mesh, why))
                    source.fail("navigation.obj", "\"" + obj + "\" " + why);
                else
                    read = true;
            }
        } else {
            read = level_source_detail::navigation_from_config(source, *navigation, mesh);
        }
        if (read)
            level.navigation = test::write_navigation_mesh(mesh);
    }
    if (!source.ok())
        return false;
    in_out_bytes = test::write_level(level).bytes;
    return true;
}

} // namespace ironfern::data_tool
