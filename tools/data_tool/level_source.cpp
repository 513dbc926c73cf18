/*
 * Reads a level's config text, checks it member by member into a LevelDesc, and has
 * test::write_level turn that into the resource's bytes. A problem is reported through source.fail
 * and the walk mostly goes on, so one run can show several; the source.ok() test before the write
 * then refuses the level. The level's object sets are read first, because placed units and
 * sound-scape items may only name sets from that list. A navigation mesh comes either from lists
 * in the config or from an OBJ text, and both routes check their polygons with polygon_indices.
 * The caller's bytes are overwritten only on success.
 */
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

// Shared by placed units and sound-scape items: 1048576 of each.
constexpr u32 MAX_UNITS = 1u << 20;

// Flat script data: each member at the path of its IdString32 key.
std::vector<u8> script_data(SourceText &source, const ConfigValue &object, const std::string &path)
{
    test::ScriptDataWriter writer;
    for (const auto &member : *object.object()) {
        // The path has just one key, as the data is flat; an object or list as a value is reported
        // below and left out.
        const std::vector<u32> key = {IdString32(member.key.c_str()).id};
        // Numbers are stored as f32, so whole numbers above 16777216 may be rounded: 16777217
        // becomes 16777216.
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
    // A member that is missing or nil counts as an empty list and succeeds; one that is there but
    // is no list gives false.
    if (!list)
        return !object.find_member(key) || object.find_member(key)->is_nil();
    bool ok = true;
    std::set<std::string> seen;
    for (u32 i = 0; i < list->array_size(); ++i) {
        const ConfigValue &element = (*list->array())[i];
        const std::string at = key_path(path, key) + "[" + std::to_string(i) + "]";
        // The text is passed on as a C string from here. One with a zero byte inside would be cut
        // short, so its two lengths are compared and a difference is refused.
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
    // The count is tested before any number, so a polygon with both faults is reported for its
    // count.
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
        // The cast loses nothing as long as the caller allows at most 65535 vertices, which makes
        // 65534 the highest number. When a later number is refused, the ones before it stay in
        // out, so callers pass a fresh polygon and drop it on failure.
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
    // Tested before anything is converted, since polygons store their vertex numbers as u16.
    if (vertices->array_size() > 0xffff || polygons->array_size() > 0xffff) {
        source.fail("navigation", "a navigation mesh holds at most 65535 vertices and 65535 polygons");
        return false;
    }
    bool ok = true;
    for (u32 i = 0; i < vertices->array_size(); ++i) {
        const ConfigValue &v = (*vertices->array())[i];
        const std::string at = "navigation.vertices[" + std::to_string(i) + "]";
        f32 xyz[3];
        // fine ends the inner loop at the first bad coordinate, and the vertex is added only if
        // all three passed.
        bool fine = v.is_array() && v.array_size() == 3;
        for (u32 k = 0; fine && k < 3; ++k) {
            const ConfigValue &c = (*v.array())[k];
            xyz[k] = f32(c.number());
            // The test looks at the value after narrowing: 1e39 is finite as a double but becomes
            // infinite as an f32, and is refused.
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
            // Whole numbers below 1e9 in size convert to long long exactly, while 2.5 is refused
            // here. Negative numbers pass on purpose of the message: polygon_indices names the
            // vertex that does not exist.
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
        // Polygons are checked against the length of the source list, not of out.vertices. A
        // refused vertex is missing from out, and counting there would blame polygons that are
        // right. The shifted numbers do no harm, because ok is false by then and the caller drops
        // the mesh.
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
    // Every line is counted, including blank and skipped ones, so the number in a message is the
    // one an editor shows.
    for (u32 number = 1; std::getline(lines, line); ++number) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        const std::string where = "line " + std::to_string(number) + ": ";
        // The whole first word is compared, so "vt" and "vn" lines are not taken for vertices.
        // Anything after the third coordinate is ignored.
        if (kind == "v") {
            f32 x, y, z;
            if (!(words >> x >> y >> z) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
                why = where + "a vertex is \"v x y z\" with finite numbers";
                return false;
            }
            // Tested before the push, so the mesh never holds more than 65535 vertices and each
            // vertex number fits a u16.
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
                // strtoll stops at the slash, so "7/2/5" gives 7. The end test refuses words like
                // "7x", and 0 is refused because OBJ numbers start at 1.
                const long long v = std::strtoll(word.c_str(), &end, 10);
                if (end == word.c_str() || (*end != '\0' && *end != '/') || v == 0) {
                    why = where + "\"" + word + "\" is not a vertex number";
                    return false;
                }
                // With 4 vertices read so far, both 4 and -1 become index 3. A negative number
                // counts back from the vertices given up to this line, so it has to be resolved
                // now and not after the whole file is read. One that reaches too far, -5 here,
                // becomes -1 and is refused by polygon_indices.
                numbers.push_back(v < 0 ? (long long)out.vertices.size() + v : v - 1);
            }
            if (out.polygons.size() == 0xffff) {
                why = where + "a navigation mesh holds at most 65535 polygons";
                return false;
            }
            std::vector<u16> polygon;
            std::string problem;
            // The limit is the number of vertices read so far, so a face may not name a vertex
            // that comes later in the file.
            if (!polygon_indices(numbers, out.vertices.size(), polygon, problem)) {
                // OBJ files count vertices from 1.
                for (long long &v : numbers)
                    ++v;
                // The text from polygon_indices is used only for a wrong number of vertices. Its
                // other message counts from 0 and would mislead in a file that counts from 1.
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

// sound_scape = [{ event = "ambience", shape = "sphere", radius = 2, position = [0, 0, 1], range = 10,
//                  placement = "CLOSEST_TO_LISTENER", min_distance = 0, max_distance = 10, min_wait = 0,
//                  max_wait = 0, object_sets = ["A"] }]   (a box: shape = "box", half_extents = [x, y, z])
void sound_scape_item(SourceText &source, const ConfigValue &entry, const std::string &path,
                      const std::vector<std::string> &level_sets, test::LevelSoundScapeItemDesc &out)
{
    static const char *const KEYS[] = {
        "event", "shape",     "radius",       "half_extents", "pose",     "position", "rotation",    "scale",
        "range", "placement", "min_distance", "max_distance", "min_wait", "max_wait", "object_sets", nullptr};
    // The place in this list is the value stored in out.positioning, so the order is part of the
    // result: RANDOM_AROUND_LISTENER is stored as 2.
    static const char *const PLACEMENTS[] = {"CLOSEST_TO_LISTENER", "RANDOM_IN_SHAPE", "RANDOM_AROUND_LISTENER",
                                             "NOT_POSITIONED"};
    source.only_keys(entry, path, "a sound-scape item", KEYS);
    std::string event;
    if (source.text(entry, path, "event", true, event)) {
        if (event.empty())
            source.fail(key_path(path, "event"), "a sound-scape item plays an event by its name");
        out.event = IdString32(event.c_str()).id;
    }
    // An item without a shape is a sphere.
    std::string shape = "sphere";
    source.text(entry, path, "shape", false, shape);
    if (shape == "sphere") {
        // A sphere keeps its radius in the first component of size and 0 in the others; a box uses
        // all three. Without a radius, size stays as the item's description started it.
        out.shape = 0;
        if (entry.find_member("half_extents"))
            source.fail(key_path(path, "half_extents"), "a sphere takes a radius");
        if (const ConfigValue *radius = entry.find_member("radius")) {
            // NaN is not below 0, so the comparison alone would let it through; isfinite catches
            // it, and infinity as well.
            if (!radius->is_number() || !std::isfinite(radius->number()) || radius->number() < 0)
                source.fail(key_path(path, "radius"), "a radius is a number of at least 0");
            else
                out.size = {f32(radius->number()), 0, 0};
        }
    } else if (shape == "box") {
        out.shape = 1;
        if (entry.find_member("radius"))
            source.fail(key_path(path, "radius"), "a box takes half_extents");
        f32 half[3] = {0, 0, 0};
        // The presence test comes first, so a box without half_extents is no error and leaves size
        // untouched.
        if (entry.find_member("half_extents") && source.numbers(entry, path, "half_extents", 3, half)) {
            if (half[0] < 0 || half[1] < 0 || half[2] < 0)
                source.fail(key_path(path, "half_extents"), "half extents are at least 0");
            out.size = {half[0], half[1], half[2]};
        }
    } else {
        source.fail(key_path(path, "shape"), "\"" + shape + "\" is not a shape (\"sphere\" or \"box\")");
    }
    std::string placement = PLACEMENTS[0];
    if (source.text(entry, path, "placement", false, placement)) {
        // The 4 is the length of PLACEMENTS; a name added there needs it raised, or the search
        // stops before reaching it.
        u32 k = 0;
        while (k < 4 && placement != PLACEMENTS[k])
            ++k;
        if (k == 4)
            source.fail(key_path(path, "placement"), "\"" + placement +
                                                         "\" is not a placement (CLOSEST_TO_LISTENER, RANDOM_IN_SHAPE, "
                                                         "RANDOM_AROUND_LISTENER or NOT_POSITIONED)");
        else
            out.positioning = k;
    }
    // Ties each key to the field it fills, so the five optional numbers share one check. A missing
    // key leaves its field at the value it started with.
    struct Number {
        const char *key;
        f32 *value;
    };
    for (const Number &n : {Number{"range", &out.range}, Number{"min_distance", &out.min_distance},
                            Number{"max_distance", &out.max_distance}, Number{"min_wait", &out.min_wait},
                            Number{"max_wait", &out.max_wait}}) {
        const ConfigValue *value = entry.find_member(n.key);
        if (!value)
            continue;
        if (!value->is_number() || !std::isfinite(value->number()) || value->number() < 0)
            source.fail(key_path(path, n.key), "a number of at least 0");
        else
            *n.value = f32(value->number());
    }
    // As the script module does: a maximum below its minimum is raised to it.
    out.max_distance = std::max(out.max_distance, out.min_distance);
    // A min_wait of 5 with a max_wait of 2 becomes 5 and 5. It has to come after the loop, when
    // both values are known, and it also covers an item that gives only the minimum.
    out.max_wait = std::max(out.max_wait, out.min_wait);
    SourcePose pose;
    // When read_pose gives false, the item keeps the pose its description started with.
    if (read_pose(source, entry, path, pose)) {
        const Matrix4x4 m = pose_matrix(pose);
        std::copy(m.m, m.m + 16, out.pose.begin());
    }
    std::vector<std::string> sets;
    text_list(source, entry, path, "object_sets", sets);
    // Names are compared as texts and only then hashed, so the message can show the name that was
    // not found.
    for (u32 k = 0; k < sets.size(); ++k) {
        if (std::find(level_sets.begin(), level_sets.end(), sets[k]) == level_sets.end())
            source.fail(key_path(path, "object_sets") + "[" + std::to_string(k) + "]",
                        "\"" + sets[k] + "\" is not one of the level's object_sets");
        out.object_sets.push_back(IdString32(sets[k].c_str()).id);
    }
}

} // namespace level_source_detail

// find_unit answers with the bytes of a compiled unit, or null when there is none, so the units of
// the source have to be compiled before its levels. read_file may be left empty; it is needed only
// for a navigation mesh that names an OBJ file.
bool compile_level_source(const std::string &relative, const FindUnit &find_unit, std::vector<u8> &in_out_bytes,
                          const ReadSourceFile &read_file)
{
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    // A text that did not parse is given up at once, before its root is looked at.
    if (!source.ok())
        return false;
    const ConfigValue &root = source.root();
    static const char *const LEVEL_KEYS[] = {"units", "object_sets", "level_unit",  "script_data",
                                             "flow",  "navigation",  "sound_scape", nullptr};
    static const char *const UNIT_KEYS[] = {"unit",  "name",        "pose",        "position", "rotation",
                                            "scale", "object_sets", "script_data", nullptr};
    source.only_keys(root, "", "a level", LEVEL_KEYS);

    test::LevelDesc level;
    std::vector<std::string> sets;
    level_source_detail::text_list(source, root, "", "object_sets", sets);
    // Equal texts were already refused by text_list, so a clash here means two different names
    // with the same 32-bit id, which the built level could not tell apart. Keeping the text beside
    // the id lets the message name both.
    std::map<u32, std::string> set_ids;
    for (u32 i = 0; i < sets.size(); ++i) {
        // insert leaves an existing entry alone, so at->second is the name that took the id first.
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
    // A list over the limit is reported once above and then not walked at all, which the repeated
    // size test sees to.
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
            // The unit must exist, but only the id of its name goes into the level; its bytes are
            // not copied, unlike those of level_unit.
            if (!find_unit(resource))
                source.fail(key_path(path, "unit"), "no unit \"" + resource + "\" (a \"" + resource +
                                                        ".unit\" source that compiles) in this source");
            desc.resource = IdString64(resource.c_str()).id;
        }
        // A name is optional and an empty one counts as none. Such units keep the description's
        // own name and id, and any number of them may be placed.
        if (source.text(entry, path, "name", false, name) && !name.empty()) {
            if (!names.insert(name).second)
                source.fail(key_path(path, "name"), "a second unit named \"" + name + "\"");
            // One 64-bit hash serves as both name and id, so the id of a named unit follows from
            // its name and changes when it is renamed.
            desc.name = desc.id = IdString64(name.c_str()).id;
        }
        SourcePose pose;
        // Without a readable pose the unit keeps the position, rotation and scale its description
        // started with.
        if (read_pose(source, entry, path, pose)) {
            desc.position = {pose.position.x, pose.position.y, pose.position.z};
            desc.rotation = {pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w};
            desc.scale = {pose.scale.x, pose.scale.y, pose.scale.z};
        }
        std::vector<std::string> unit_sets;
        level_source_detail::text_list(source, entry, path, "object_sets", unit_sets);
        // Every set a unit names must be on the level's own list, so a misspelt name is reported
        // and does not pass as a new set.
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

    // The level unit is built into the level: its compiled bytes are copied here, so a change to
    // that unit means the level has to be built again.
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
        // Becomes true only when a whole mesh was read, so write_navigation_mesh is never given
        // one that was left half filled by an error.
        bool read = false;
        // When obj is given, the mesh comes from that file alone and the vertices and polygons
        // members are not read.
        if (navigation->find_member("obj")) {
            if (source.text(*navigation, "navigation", "obj", true, obj)) {
                std::string text, why;
                // The function itself is tested before it is called, since the caller may have
                // passed none; the message is then the same as for a file that is not there.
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
    // Items are read after the level's object sets, because sound_scape_item looks up each item's
    // sets in that list.
    if (const ConfigValue *items = source.array(root, "", "sound_scape")) {
        if (items->array_size() > level_source_detail::MAX_UNITS)
            source.fail("sound_scape", "a level places at most " + std::to_string(level_source_detail::MAX_UNITS) +
                                           " sound-scape items");
        for (u32 i = 0; i < items->array_size() && i <= level_source_detail::MAX_UNITS; ++i) {
            const std::string path = "sound_scape[" + std::to_string(i) + "]";
            const ConfigValue &entry = (*items->array())[i];
            if (!entry.is_object()) {
                source.fail(path, "a sound-scape item is an object ({ event = \"...\" })");
                continue;
            }
            test::LevelSoundScapeItemDesc item;
            level_source_detail::sound_scape_item(source, entry, path, sets, item);
            level.sound_scape_items.push_back(item);
        }
    }
    // Everything reported since the first test comes together here. Nothing may be written before
    // it, as the description can hold gaps where a member was refused.
    if (!source.ok())
        return false;
    in_out_bytes = test::write_level(level).bytes;
    return true;
}

// Gives other code the OBJ reader without a SourceText: the problem is returned in why and not
// reported. On false, out may already hold the vertices and polygons read before the bad line.
bool polygons_from_obj(const std::string &text, test::NavigationMeshSource &out, std::string &why)
{
    return level_source_detail::navigation_from_obj(text, out, why);
}

} // namespace ironfern::data_tool
