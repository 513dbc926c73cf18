/*
 * Compiles the config text of baked lighting into its binary resource. Each entry of "units" gives
 * an id and a set of meshes; read_mesh fills one mesh at a time, and by_name fixes the order in
 * which meshes, textures and vectors are taken. Failures gather in one shared SourceText and stop
 * the compile only after the whole list has been read, so one run can report several. The written
 * bytes must then pass baked_lighting_check before the answer is true.
 */
#include "baked_lighting_source.h"

#include "foundation/id_string.h"
#include "render/baked_lighting_resource.h"
#include "source_values.h"
#include "writers/baked_lighting_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace ironfern::data_tool {

namespace baked_lighting_source_detail {

// Sorting by name makes the order of the output independent of the order in which the object holds
// its members. The value pointers lead into `object`, which must outlive the list and stay
// unchanged. The argument must be an object, as its members are dereferenced without a test.
std::vector<std::pair<std::string, const ConfigValue *>> by_name(const ConfigValue &object)
{
    std::vector<std::pair<std::string, const ConfigValue *>> out;
    for (const auto &member : *object.object())
        out.push_back({std::string(member.key.c_str()), &member.value});
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return out;
}

// The type is tested first, since the rest reads string data. A zero byte is refused because a C
// string ends there: the id of a name with one inside would be made from its front part alone.
bool resource_name(const ConfigValue &v)
{
    return v.is_string() && v.string_length() != 0 && !std::memchr(v.c_str(), 0, v.string_length()) &&
           !std::memchr(v.c_str(), ' ', v.string_length());
}

// The unit's id from "unit" (a name) or "id" (16 hexadecimal digits); false (reported) without exactly one.
bool read_unit_id(SourceText &source, const ConfigValue &unit, const std::string &path, u64 &out)
{
    const auto present = [&](const char *key) {
        const ConfigValue *v = unit.find_member(key);
        return v && !v->is_nil();
    };
    const bool has_name = present("unit");
    // Equal answers mean both are given or neither is, and either way the unit is not named
    // exactly once. A nil member counts as not given.
    if (has_name == present("id")) {
        source.fail(path, "a unit names itself with \"unit\" (its name in the level) or \"id\", one of the two");
        return false;
    }
    std::string name, hex;
    if (!source.text(unit, path, has_name ? "unit" : "id", true, has_name ? name : hex))
        return false;
    if (has_name) {
        out = IdString64(name.c_str()).id;
    } else {
        char *end = nullptr;
        out = std::strtoull(hex.c_str(), &end, 16);
        // strtoull alone is too lenient: it accepts leading spaces, a sign and a "0x" prefix. The
        // length and digit tests shut these out, and 16 digits fill 64 bits exactly, so the value
        // cannot overflow: "00000000000000ff" gives 255.
        if (hex.size() != 16 || *end || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            source.fail(key_path(path, "id"), "not 16 hexadecimal digits");
            return false;
        }
    }
    if (out == 0) {
        source.fail(key_path(path, has_name ? "unit" : "id"), "id 0 is the id of units no level placed");
        return false;
    }
    return true;
}

// Fills `out` in place and reports problems without returning a result, so `out` may be half
// filled afterwards; the caller learns of it through source.ok().
void read_mesh(SourceText &source, const std::string &name, const ConfigValue &mesh, const std::string &path,
               test::BakedMeshDesc &out)
{
    static const char *const KEYS[] = {"value", "textures", "vectors", nullptr};
    out.name = IdString32(name.c_str()).id;
    if (!mesh.is_object()) {
        source.fail(path, "a mesh is an object ({ value = 7 textures = { ... } vectors = { ... } })");
        return;
    }
    source.only_keys(mesh, path, "a mesh", KEYS);
    if (const ConfigValue *value = mesh.find_member("value")) {
        // Anything but a number becomes -1, which the range test refuses, so one message covers
        // all cases. An f64 holds each u32 exactly: 4294967295 passes, while 7.5 fails the floor
        // test.
        const f64 x = value->is_number() ? value->number() : -1;
        if (!std::isfinite(x) || x < 0 || x > 4294967295.0 || std::floor(x) != x)
            source.fail(key_path(path, "value"), "not a whole number from 0 to 4294967295");
        else
            out.value = u32(x);
    }
    if (const ConfigValue *textures = source.object(mesh, path, "textures"))
        for (const auto &[variable, texture] : by_name(*textures)) {
            if (!resource_name(*texture)) {
                source.fail(key_path(key_path(path, "textures"), variable.c_str()),
                            "not a texture's resource name (\"textures/yard\")");
                continue;
            }
            const std::string texture_name(texture->c_str(), texture->string_length());
            out.textures.push_back({IdString32(variable.c_str()).id, 0, IdString64(texture_name.c_str()).id});
        }
    if (const ConfigValue *vectors = source.object(mesh, path, "vectors"))
        for (const auto &[variable, value] : by_name(*vectors)) {
            (void)value;
            // The pair from by_name supplies only the name and the order; numbers() looks the
            // member up again in `vectors` and checks that it holds two numbers.
            f32 xy[2] = {0, 0};
            if (source.numbers(*vectors, key_path(path, "vectors"), variable.c_str(), 2, xy))
                out.vectors.push_back({IdString32(variable.c_str()).id, xy[0], xy[1]});
        }
}

} // namespace baked_lighting_source_detail

bool compile_baked_lighting_source(const std::string &relative, std::vector<u8> &in_out_bytes)
{
    namespace d = baked_lighting_source_detail;
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    static const char *const TOP_KEYS[] = {"units", nullptr};
    static const char *const UNIT_KEYS[] = {"unit", "id", "meshes", nullptr};
    source.only_keys(source.root(), "", "baked lighting", TOP_KEYS);
    std::vector<test::BakedUnitDesc> units;
    // Holds ids and not names, so a unit listed once by name and once by the matching hexadecimal
    // id is still found to be a duplicate.
    std::set<u64> seen;
    if (const ConfigValue *list = source.array(source.root(), "", "units"))
        for (u32 i = 0; i < list->array_size(); ++i) {
            const ConfigValue &unit = (*list->array())[i];
            const std::string path = "units[" + std::to_string(i) + "]";
            if (!unit.is_object()) {
                source.fail(path, "a unit is an object ({ unit = \"yard_crate\" meshes = { ... } })");
                continue;
            }
            source.only_keys(unit, path, "a unit", UNIT_KEYS);
            test::BakedUnitDesc desc{};
            if (!d::read_unit_id(source, unit, path, desc.id))
                continue;
            // A duplicate does not end the entry: its meshes are still read so that their mistakes
            // are reported too, and the failure already keeps the result from being written.
            if (!seen.insert(desc.id).second)
                source.fail(path, "lists a unit listed before");
            if (const ConfigValue *meshes = source.object(unit, path, "meshes"))
                for (const auto &[name, mesh] : d::by_name(*meshes)) {
                    // The mesh is added first and then filled through back(). That reference holds
                    // because read_mesh does not touch desc.meshes.
                    desc.meshes.emplace_back();
                    d::read_mesh(source, name, *mesh, key_path(key_path(path, "meshes"), name.c_str()),
                                 desc.meshes.back());
                }
            units.push_back(desc);
        }
    if (!source.ok())
        return false;
    in_out_bytes = test::write_baked_lighting(units);
    const char *why = nullptr;
    // By now in_out_bytes holds the compiled form, so a false answer from here leaves that in the
    // vector and not the source text. `why` completes the sentence printed below.
    if (!baked_lighting_check(in_out_bytes.data(), in_out_bytes.size(), why)) {
        std::fprintf(stderr, "data_tool: %s: the compiled baked lighting %s\n", relative.c_str(), why);
        return false;
    }
    return true;
}

} // namespace ironfern::data_tool
