/*
 * Turns the actors list of a unit source into actor descriptions for the unit writer, checking the
 * values as it goes. compile_unit_actors walks the list, turns names into ids and node indices,
 * and hands each shape object to compile_shape, which picks the geometry by the shape's type and
 * cooks OBJ or PNG input where the type calls for it. Mistakes are reported through the shared
 * SourceText and the walk goes on, so one run can show several. Partly filled descriptions can
 * therefore reach the output list, and the caller has to ask source.ok() before it writes
 * anything.
 */
#include "unit_physics_source.h"

#include "foundation/id_string.h"
#include "level_source.h"
#include "writers/navigation_mesh_writer.h"
#include "writers/physx_cooked_writer.h"

#include <stb_image.h>

#include <cmath>
#include <cstring>

namespace ironfern::data_tool {
namespace unit_physics_source_detail {

// The limit is inclusive: 65536 actors pass, 65537 are refused before the first one is read.
constexpr u32 MAX_ACTORS = 65536;
constexpr u32 MAX_SHAPES = 65536;
// The cooked format refuses coordinates past this.
constexpr f32 MAX_COORDINATE = 1e6f;
// Far beyond any height field a game streams in one shape, well inside what the cooked reader takes.
constexpr int MAX_FIELD_SIDE = 8192;
// Stands in an event word for no event; an event left out or given as empty text gets this value.
constexpr u32 NO_EVENT = 0xffffffffu;

// These numbers go into the shape's record as its type, so renumbering them changes the resource.
// Each type fills the geometry words in its own way: a sphere the first with its radius, a box
// three with its half extents, a capsule two.
enum ShapeType : u32 { SPHERE = 0, BOX = 1, CAPSULE = 2, TRIANGLE_MESH = 3, CONVEX_MESH = 4, HEIGHT_FIELD = 5 };

// Keeps the float's bit pattern instead of converting its value, because the geometry words carry
// floats as u32: 1.0f gives 0x3f800000, not 1.
u32 bits(f32 value)
{
    u32 out;
    std::memcpy(&out, &value, 4);
    return out;
}

// The member as a finite number above 0; absent answers fallback. Reported when present and not that.
f32 positive(SourceText &source, const ConfigValue &object, const std::string &path, const char *key, f32 fallback)
{
    const ConfigValue *value = object.find_member(key);
    if (!value || value->is_nil())
        return fallback;
    // The range test below is made on the f32, so a number too small for it is refused as well:
    // 1e-60 becomes 0 here.
    const f32 x = f32(value->number());
    if (!value->is_number() || !std::isfinite(x) || x <= 0) {
        source.fail(key_path(path, key), "a finite number above 0");
        return fallback;
    }
    return x;
}

// The OBJ file the shape names, read as polygons; false (reported at the shape's obj key) when it cannot be.
bool read_obj(SourceText &source, const ConfigValue &shape, const std::string &path, const ReadSourceFile &read_file,
              test::NavigationMeshSource &out)
{
    std::string obj;
    if (!source.text(shape, path, "obj", true, obj))
        return false;
    const std::string at = key_path(path, "obj");
    std::string text, why;
    // An empty read_file counts as a missing file, so a caller without one gets a message instead
    // of a failing call.
    if (!read_file || !read_file(obj, text)) {
        source.fail(at, "no file \"" + obj + "\" in this source");
        return false;
    }
    if (!polygons_from_obj(text, out, why)) {
        source.fail(at, "\"" + obj + "\" " + why);
        return false;
    }
    // Checked here, where the vertex can still be named in a message. The test is per axis and
    // lets exactly 1e6 pass. The message counts from 1, like the vertex numbers in an OBJ file: v
    // = 0 is reported as vertex 1.
    for (size_t v = 0; v < out.vertices.size(); ++v) {
        const Vector3 &p = out.vertices[v];
        if (std::fabs(p.x) > MAX_COORDINATE || std::fabs(p.y) > MAX_COORDINATE || std::fabs(p.z) > MAX_COORDINATE) {
            source.fail(at,
                        "\"" + obj + "\" vertex " + std::to_string(v + 1) + " lies farther than 1e6 from the origin");
            return false;
        }
    }
    return true;
}

std::vector<PxVec3> points_of(const test::NavigationMeshSource &mesh)
{
    std::vector<PxVec3> points;
    for (const Vector3 &p : mesh.vertices)
        points.push_back(PxVec3(p.x, p.y, p.z));
    return points;
}

// Only the vertices matter here: faces in the file are ignored and the cooking step gets the bare
// points. False means that the reason was reported and out was left as it came.
bool convex_shape(SourceText &source, const ConfigValue &shape, const std::string &path,
                  const ReadSourceFile &read_file, test::UnitShapeDesc &out)
{
    test::NavigationMeshSource mesh;
    if (!read_obj(source, shape, path, read_file, mesh))
        return false;
    // This counts the vertices in the file, not those that end up on the hull, so a cloud with
    // many inner points is refused even when its hull is small. Fewer than 4 points enclose no
    // volume.
    if (mesh.vertices.size() < 4 || mesh.vertices.size() > kPxConvexMaxVertices) {
        source.fail(key_path(path, "obj"), "a convex shape is the hull of 4 to " +
                                               std::to_string(kPxConvexMaxVertices) + " vertices, not " +
                                               std::to_string(mesh.vertices.size()));
        return false;
    }
    out.type = CONVEX_MESH;
    out.cooked_data = test::write_cooked_convex_mesh(points_of(mesh));
    return true;
}

// Needs faces, unlike convex_shape. A face of n vertices gives n - 2 triangles, and out is filled
// only once the file has passed its checks.
bool triangle_shape(SourceText &source, const ConfigValue &shape, const std::string &path,
                    const ReadSourceFile &read_file, test::UnitShapeDesc &out)
{
    test::NavigationMeshSource mesh;
    if (!read_obj(source, shape, path, read_file, mesh))
        return false;
    if (mesh.polygons.empty()) {
        source.fail(key_path(path, "obj"), "a mesh shape needs at least one face (an f line)");
        return false;
    }
    std::vector<PxU32> indices;
    // Fans each polygon from its first vertex and keeps the winding: 5, 6, 7, 8 gives 5 6 7 and 5
    // 7 8. A fan fits convex faces; on a concave one, triangles can fall outside the outline.
    for (const std::vector<u16> &polygon : mesh.polygons)
        for (size_t k = 2; k < polygon.size(); ++k) {
            indices.push_back(polygon[0]);
            indices.push_back(polygon[k - 1]);
            indices.push_back(polygon[k]);
        }
    out.type = TRIANGLE_MESH;
    out.cooked_data = test::write_cooked_triangle_mesh(points_of(mesh), indices, {}, true);
    return true;
}

// The checks run from cheap to costly: the image header settles kind and size before the pixels
// are decoded, so an oversized image is refused without memory being taken for it. The scales are
// read last, and a bad one is reported by positive() while this still returns true.
bool height_field_shape(SourceText &source, const ConfigValue &shape, const std::string &path,
                        const ReadSourceFile &read_file, test::UnitShapeDesc &out)
{
    std::string png;
    if (!source.text(shape, path, "png", true, png))
        return false;
    const std::string at = key_path(path, "png");
    std::string bytes;
    if (!read_file || !read_file(png, bytes)) {
        source.fail(at, "no file \"" + png + "\" in this source");
        return false;
    }
    // stb_image takes the length as an int, so a larger size would not survive the cast below.
    if (bytes.size() > size_t(INT32_MAX)) {
        source.fail(at, "\"" + png + "\" is too large to read");
        return false;
    }
    const auto *data = reinterpret_cast<const stbi_uc *>(bytes.data());
    const int length = int(bytes.size());
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(data, length, &width, &height, &channels)) {
        source.fail(at, "\"" + png + "\" is not an image file");
        return false;
    }
    // The loader would widen an 8-bit image and reduce a colour one to grey without an error, so
    // both are refused before it runs.
    if (!stbi_is_16_bit_from_memory(data, length) || channels != 1) {
        source.fail(at, "\"" + png + "\" is not a 16-bit greyscale image (a height field's heights)");
        return false;
    }
    // Two rows and two columns are the least that form one cell of the field.
    if (width < 2 || height < 2 || width > MAX_FIELD_SIDE || height > MAX_FIELD_SIDE) {
        source.fail(at, "\"" + png + "\" is " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels; a height field is 2 x 2 to " + std::to_string(MAX_FIELD_SIDE) + " x " +
                            std::to_string(MAX_FIELD_SIDE));
        return false;
    }
    int w = 0, h = 0, c = 0;
    stbi_us *pixels = stbi_load_16_from_memory(data, length, &w, &h, &c, 1);
    // The size from the header is the one that was checked and that sizes the sample array below,
    // so the decoded size has to agree with it. stbi_image_free accepts null, so one path serves
    // both failures.
    if (!pixels || w != width || h != height) {
        stbi_image_free(pixels);
        source.fail(at, "\"" + png + "\" cannot be decoded");
        return false;
    }
    // Pixels and samples both run row by row, so one index serves both: in an image 3 pixels wide,
    // row 1, column 2 is index 5.
    std::vector<PxHeightFieldSample> samples(size_t(width) * size_t(height));
    for (size_t i = 0; i < samples.size(); ++i) {
        // Halving fits the unsigned grey into a signed 16-bit height: 65535 becomes 32767, the
        // largest there is, where a plain cast would make it -1. The lowest bit is lost, so 100
        // and 101 both give 50.
        samples[i].height = PxI16(pixels[i] >> 1);
        samples[i].materialIndex0 = 0;
        samples[i].materialIndex1 = 0;
    }
    stbi_image_free(pixels);
    out.type = HEIGHT_FIELD;
    // Image rows are the field's rows, image columns its columns.
    out.cooked_data = test::write_cooked_height_field(PxU32(height), PxU32(width), samples);
    // The scales are not worked into the cooked samples; they travel beside them as float bits in
    // the geometry words.
    const f32 height_scale = positive(source, shape, path, "height_scale", 1.0f);
    const f32 row_scale = positive(source, shape, path, "row_scale", 1.0f);
    const f32 column_scale = positive(source, shape, path, "column_scale", 1.0f);
    // The stream's first two words stand where the loaded field's pointer goes.
    out.geometry = {0, 0, bits(height_scale), bits(row_scale), bits(column_scale)};
    return true;
}

// size holds n finite numbers above 0 (what each of them is, for the message).
bool size(SourceText &source, const ConfigValue &shape, const std::string &path, u32 n, const char *what, f32 *out)
{
    // The count is tested first so that a wrong one gets the message that explains what each
    // number means. A missing size is reported at the shape's own path, as there is no key to
    // point at.
    const ConfigValue *value = shape.find_member("size");
    const std::string at = key_path(path, "size");
    if (!value || !value->is_array() || value->array_size() != n) {
        source.fail(value ? at : path, std::string("\"size\" is ") + what);
        return false;
    }
    if (!source.numbers(shape, path, "size", n, out))
        return false;
    for (u32 k = 0; k < n; ++k)
        if (out[k] <= 0) {
            source.fail(at, std::string("\"size\" is ") + what + ", each above 0");
            return false;
        }
    return true;
}

// A field's heights run along its local y, its rows along x and columns along z; turned so that heights run along
// the unit's z (up), rows along y and columns along x.
Matrix4x4 height_field_turn()
{
    // Row k tells where local axis k ends up: x goes to (0, 1, 0), y to (0, 0, 1) and z to (1, 0,
    // 0). The axes are only cycled, so the determinant is 1 and the field is turned, not mirrored.
    Matrix4x4 m = Matrix4x4::identity();
    const f32 rows[16] = {0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(m.m, rows, sizeof(rows));
    return m;
}

// Fills out from one shape object and reports mistakes instead of returning a result. The geometry
// has to come before the pose, because the pose step looks at out.type to know whether the height
// field's turn is needed.
void compile_shape(SourceText &source, const ConfigValue &shape, const std::string &path,
                   const ReadSourceFile &read_file, test::UnitShapeDesc &out)
{
    static const char *const KEYS[] = {"type", "size", "material",     "template",  "position",     "rotation",
                                       "obj",  "png",  "height_scale", "row_scale", "column_scale", nullptr};
    source.only_keys(shape, path, "a shape", KEYS);
    std::string type, material, shape_template;
    if (source.text(shape, path, "type", true, type)) {
        f32 v[3] = {0, 0, 0};
        if (type == "sphere") {
            out.type = SPHERE;
            if (size(source, shape, path, 1, "[radius]", v))
                out.geometry[0] = bits(v[0]);
        } else if (type == "box") {
            out.type = BOX;
            if (size(source, shape, path, 3, "[x, y, z], half the box's extents", v))
                for (u32 k = 0; k < 3; ++k)
                    out.geometry[k] = bits(v[k]);
        } else if (type == "capsule") {
            out.type = CAPSULE;
            if (size(source, shape, path, 2, "[radius, length of the cylinder]", v)) {
                out.geometry[0] = bits(v[0]);
                out.geometry[1] = bits(v[1]);
            }
        } else if (type == "convex") {
            convex_shape(source, shape, path, read_file, out);
        } else if (type == "mesh") {
            triangle_shape(source, shape, path, read_file, out);
        } else if (type == "height_field") {
            height_field_shape(source, shape, path, read_file, out);
        } else {
            source.fail(key_path(path, "type"), "\"" + type +
                                                    "\" is none of \"sphere\", \"box\", \"capsule\", "
                                                    "\"convex\", \"mesh\", \"height_field\"");
        }
        // Members that do not belong to the type are refused rather than ignored, so a size left
        // behind after a change from box to mesh does not go unnoticed. An unknown type runs
        // through these tests too and can collect further messages.
        const bool uses_size = type == "sphere" || type == "box" || type == "capsule";
        if (!uses_size && shape.find_member("size"))
            source.fail(key_path(path, "size"), "a " + type + " shape takes no size");
        if (type != "convex" && type != "mesh" && shape.find_member("obj"))
            source.fail(key_path(path, "obj"), "only convex and mesh shapes are read from OBJ files");
        if (type != "height_field")
            for (const char *key : {"png", "height_scale", "row_scale", "column_scale"})
                if (shape.find_member(key))
                    source.fail(key_path(path, key), "only height fields take " + std::string(key));
    }
    // An empty text gives 0 without being hashed; the template below follows the same rule.
    if (source.text(shape, path, "material", false, material))
        out.material = material.empty() ? 0 : IdString32(material.c_str()).id;
    if (source.text(shape, path, "template", false, shape_template))
        out.shape_template = shape_template.empty() ? 0 : IdString32(shape_template.c_str()).id;
    SourcePose pose;
    if (read_pose(source, shape, path, pose)) {
        Matrix4x4 m = pose_matrix(pose);
        // The turn stands on the left, so it is applied first, in the field's own space, and the
        // pose then moves the turned field. Swapped, the position itself would be turned: (0, 0,
        // 1) would end up at (1, 0, 0).
        if (out.type == HEIGHT_FIELD)
            m = multiply(height_field_turn(), m);
        std::memcpy(out.local_pose.data(), m.m, sizeof(m.m));
    }
}

} // namespace unit_physics_source_detail

namespace upsd = unit_physics_source_detail;

// Expects node_index to be complete, since an actor may name any node of the unit. An entry that
// is no object or has a bad shapes list is dropped after its report; a bad single member is
// reported and the rest of the actor is still checked.
void compile_unit_actors(SourceText &source, const ConfigValue &root, const std::map<std::string, u32> &node_index,
                         const ReadSourceFile &read_file, std::vector<test::UnitActorDesc> &out)
{
    const ConfigValue *actors = source.array(root, "", "actors");
    if (!actors)
        return;
    if (actors->array_size() > upsd::MAX_ACTORS) {
        source.fail("actors", "a unit has at most " + std::to_string(upsd::MAX_ACTORS) + " actors");
        return;
    }
    static const char *const ACTOR_KEYS[] = {"name", "node", "template", "mass", "spawn", "events", "shapes", nullptr};
    // The order here is the order of the ids in the record: key k fills value word k, so
    // contact_begin is word 0 and trigger_leave word 4. Moving a key would swap events in the
    // resource.
    static const char *const EVENT_KEYS[] = {"contact_begin", "contact_persist", "contact_end",
                                             "trigger_enter", "trigger_leave",   nullptr};
    // Keyed by id, because different names can hash to the same IdString32 and the actor keeps
    // only the id. The stored text lets the message below tell a repeated name from such a clash.
    std::map<u32, std::string> names;
    for (u32 i = 0; i < actors->array_size(); ++i) {
        const std::string path = "actors[" + std::to_string(i) + "]";
        const ConfigValue &entry = (*actors->array())[i];
        if (!entry.is_object()) {
            source.fail(path, "an actor is an object ({ name = \"...\", shapes = [...] })");
            continue;
        }
        source.only_keys(entry, path, "an actor", ACTOR_KEYS);
        test::UnitActorDesc actor;
        std::string name, node, actor_template;
        if (source.text(entry, path, "name", true, name)) {
            actor.name = IdString32(name.c_str()).id;
            auto [at, added] = names.insert({actor.name, name});
            if (!added)
                source.fail(key_path(path, "name"), at->second == name ? "a second actor named \"" + name + "\""
                                                                       : "\"" + name + "\" and \"" + at->second +
                                                                             "\" have the same id; rename one");
        }
        if (source.text(entry, path, "node", false, node) && !node.empty()) {
            auto found = node_index.find(node);
            if (found == node_index.end())
                source.fail(key_path(path, "node"), "no node named \"" + node + "\"");
            else
                actor.node = found->second;
        }
        if (source.text(entry, path, "template", false, actor_template) && !actor_template.empty())
            actor.actor_template = IdString32(actor_template.c_str()).id;
        if (const ConfigValue *mass = entry.find_member("mass")) {
            const f32 m = f32(mass->number());
            if (!mass->is_number() || !std::isfinite(m) || m < 0)
                source.fail(key_path(path, "mass"), "a finite number of at least 0 (0: the template's mass)");
            else
                actor.settings_override = m;
        }
        if (const ConfigValue *spawn = entry.find_member("spawn")) {
            if (!spawn->is_bool())
                source.fail(key_path(path, "spawn"), "true or false");
            else
                actor.enabled = spawn->bool_value() ? 1 : 0;
        }
        // The record's six value words: the five event ids, then one the engine does not read.
        for (u32 k = 0; k < 5; ++k)
            std::memcpy(&actor.values[k], &upsd::NO_EVENT, 4);
        if (const ConfigValue *events = source.object(entry, path, "events")) {
            source.only_keys(*events, key_path(path, "events"), "an actor's events", EVENT_KEYS);
            for (u32 k = 0; k < 5; ++k) {
                std::string event;
                // Starts from no event for each key, so the id of the key before it cannot carry
                // over. The word is then copied as bits, not converted as a number.
                u32 id = upsd::NO_EVENT;
                if (source.text(*events, key_path(path, "events"), EVENT_KEYS[k], false, event) && !event.empty())
                    id = IdString32(event.c_str()).id;
                std::memcpy(&actor.values[k], &id, 4);
            }
        }
        const ConfigValue *shapes = source.array(entry, path, "shapes");
        // This check stands after those of the other members so that their mistakes have been
        // reported before the actor is dropped.
        if (!shapes || shapes->array_size() == 0 || shapes->array_size() > upsd::MAX_SHAPES) {
            source.fail(shapes ? key_path(path, "shapes") : path,
                        "an actor has 1 to " + std::to_string(upsd::MAX_SHAPES) + " shapes");
            continue;
        }
        for (u32 k = 0; k < shapes->array_size(); ++k) {
            const std::string at = key_path(path, "shapes") + "[" + std::to_string(k) + "]";
            const ConfigValue &shape = (*shapes->array())[k];
            if (!shape.is_object()) {
                source.fail(at, "a shape is an object ({ type = \"box\", size = [x, y, z] })");
                continue;
            }
            test::UnitShapeDesc desc;
            upsd::compile_shape(source, shape, at, read_file, desc);
            actor.shapes.push_back(std::move(desc));
        }
        out.push_back(std::move(actor));
    }
}

} // namespace ironfern::data_tool
