/*
 * Compiles a material source into the bytes of a material resource. The parsed text is read into a
 * description of shader, variables and textures, either one for the whole file or one for each
 * member of "materials", and the writer functions turn that into bytes. Problems are reported
 * through the shared SourceText and reading mostly carries on, so one run can show several; its
 * state is checked before anything is handed back. The finished bytes are also put through the
 * engine's own material loader, and the caller's buffer is replaced only if that accepts them.
 */
#include "material_source.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/material_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "source_values.h"
#include "writers/shader_library_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ironfern::data_tool {

namespace material_source_detail {

// The position in this table is the type's code, and COMPONENTS runs parallel to it. component()
// tests codes 5, 6 and 7 by number, and read_variable masks with 7, so the order and the count of
// eight must both stay as they are.
const char *const TYPES[] = {"scalar", "vector2", "vector3", "vector4", "matrix4x4", "integer", "word", "boolean"};
const u32 COMPONENTS[] = {1, 2, 3, 4, 16, 1, 1, 1};

// Members sorted by key, so the output and the order of errors don't depend on how the config
// stores them. The value must be an object, since it is dereferenced unchecked, and the returned
// pointers last only as long as the parsed source.
std::vector<std::pair<std::string, const ConfigValue *>> by_name(const ConfigValue &object)
{
    std::vector<std::pair<std::string, const ConfigValue *>> out;
    for (const auto &member : *object.object())
        out.push_back({std::string(member.key.c_str()), &member.value});
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return out;
}

// Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put(std::vector<u8> &out, u32 word)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(u8(word >> (8 * i)));
}

// One component of a value of base type k (0-7); false (reported) when it is not one.
bool component(SourceText &source, const ConfigValue &v, const std::string &path, u32 k, std::vector<u8> &out)
{
    if (k == 7) {
        if (!v.is_bool()) {
            source.fail(path, "not true or false");
            return false;
        }
        // A boolean takes a full 32-bit word like the other types, so each component is four
        // bytes.
        put(out, v.bool_value() ? 1 : 0);
        return true;
    }
    if (!v.is_number() || !std::isfinite(v.number())) {
        source.fail(path, "not a number");
        return false;
    }
    const f64 x = v.number();
    if (k == 5 || k == 6) {
        // The range is tested before the casts below, because converting a double that doesn't fit
        // the integer type is undefined. 2.5 fails the floor test, and -1 passes as an integer but
        // not as a word.
        const bool whole = std::floor(x) == x && (k == 5 ? x >= -2147483648.0 && x <= 2147483647.0
                                                         : x >= 0 && x <= 4294967295.0);
        if (!whole) {
            source.fail(path, k == 5 ? "not a whole number that fits 32 bits" : "not a whole number from 0 to 4294967295");
            return false;
        }
        // A negative integer goes through i32 to keep its two's complement bits: -1 is stored as
        // 0xFFFFFFFF.
        put(out, k == 5 ? u32(i32(x)) : u32(x));
        return true;
    }
    const f32 f = f32(x);
    u32 bits;
    // Copies the bit pattern, not the numeric value: 1.0 becomes 0x3F800000.
    std::memcpy(&bits, &f, 4);
    put(out, bits);
    return true;
}

// Reads one variable and appends its components to the shared value block. A failure part way can
// leave some components there, which does no harm because the whole compile is then refused.
void read_variable(SourceText &source, const std::string &name, const ConfigValue &v, const std::string &path,
                   test::SingleMaterialDesc &out)
{
    static const char *const KEYS[] = {"type", "value", nullptr};
    if (!v.is_object()) {
        source.fail(path, "a variable is an object ({ type = \"scalar\" value = 1 })");
        return;
    }
    source.only_keys(v, path, "a variable", KEYS);
    std::string type;
    if (!source.text(v, path, "type", true, type))
        return;
    u32 code = ~0u;
    for (u32 k = 0; k < 8; ++k) {
        if (type == TYPES[k])
            code = k;
        // Array types are the base code plus 8, so "vector3" is 2 and "vector3_array" is 10.
        if (type == std::string(TYPES[k]) + "_array")
            code = k + 8;
    }
    if (code == ~0u) {
        source.fail(key_path(path, "type"), "\"" + type + "\" is not a variable type (scalar, vector2, vector3, "
                                                            "vector4, matrix4x4, integer, word, boolean, or one of "
                                                            "these with \"_array\")");
        return;
    }
    // The low three bits give the base type back: for "vector3_array", 10 & 7 is 2, with a width
    // of 3.
    const u32 base = code & 7, width = COMPONENTS[base];
    const ConfigValue *value = v.find_member("value");
    const std::string value_path = key_path(path, "value");
    std::vector<const ConfigValue *> parts;
    // A bare value and a list are treated alike, so value = 1 and value = [1] give the same
    // scalar. Components of an array type are written as one flat list, not as nested lists.
    if (value && value->is_array()) {
        for (u32 i = 0; i < value->array_size(); ++i)
            parts.push_back(&(*value->array())[i]);
    } else if (value && !value->is_nil()) {
        parts.push_back(value);
    }
    const bool array = code >= 8;
    // An empty or absent value is refused for arrays as well. Otherwise a plain type needs exactly
    // its width, and an array a multiple of it: a "vector3_array" takes 6 numbers but not 7.
    if (parts.empty() || (!array && parts.size() != width) || (array && parts.size() % width != 0)) {
        // Without a value there is no such key to point at, so the error names the variable
        // itself.
        source.fail(!value || value->is_nil() ? path : value_path,
                    "a " + type + " holds " + (array ? "a whole number of elements of " : "") + std::to_string(width) +
                        (width == 1 ? " value" : " values") + ", not " + std::to_string(parts.size()));
        return;
    }
    // Taken before the components are appended, so it is the byte position where this variable
    // starts. After a single vector3 the next variable starts at 12.
    const u32 offset = u32(out.values.size());
    for (u32 i = 0; i < parts.size(); ++i)
        if (!component(source, *parts[i], value_path + "[" + std::to_string(i) + "]", base, out.values))
            return;
    // Counts elements, not components: six numbers in a "vector3_array" make 2.
    const u32 count = array ? u32(parts.size() / width) : 1;
    out.variables.push_back({code, count, IdString32(name.c_str()).id, offset, 0});
}

void read_material(SourceText &source, const ConfigValue &object, const std::string &path,
                   test::SingleMaterialDesc &out, bool top)
{
    static const char *const KEYS[] = {"shader", "variables", "textures", nullptr};
    static const char *const TOP_KEYS[] = {"shader", "variables", "textures", "materials", nullptr};
    source.only_keys(object, path, "a material", top ? TOP_KEYS : KEYS);
    std::string shader;
    // The shader is optional; if absent or empty, the description keeps its default shader name.
    if (source.text(object, path, "shader", false, shader) && !shader.empty())
        out.shader_name = IdString32(shader.c_str()).id;
    if (const ConfigValue *variables = source.object(object, path, "variables"))
        for (const auto &[name, value] : by_name(*variables))
            read_variable(source, name, *value, key_path(key_path(path, "variables"), name.c_str()), out);
    if (const ConfigValue *textures = source.object(object, path, "textures"))
        for (const auto &[name, value] : by_name(*textures)) {
            const std::string at = key_path(key_path(path, "textures"), name.c_str());
            // A zero byte would end the name early when it is hashed through c_str(), giving the
            // id of a different, shorter name, so it is refused along with spaces and empty names.
            if (!value->is_string() || value->string_length() == 0 ||
                std::memchr(value->c_str(), 0, value->string_length()) ||
                std::memchr(value->c_str(), ' ', value->string_length())) {
                source.fail(at, "not a texture's resource name (\"textures/rock\")");
                // Goes on to the next texture so that its errors are reported in the same run.
                continue;
            }
            const std::string texture(value->c_str(), value->string_length());
            out.textures.push_back({IdString32(name.c_str()).id, IdString64(texture.c_str()).id});
        }
}

// What the engine's loader says of the bytes: empty when it takes them.
bool engine_takes(const std::vector<u8> &bytes)
{
    Allocator &allocator = *default_allocator();
    void *loaded = nullptr;
    {
        // The stream reads directly from the caller's bytes; the inner scope ends reader and
        // stream before the loaded material is released.
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
        StreamReader reader(allocator, stream);
        loaded = material_resource_load(nullptr, 0, reader, allocator, nullptr);
    }
    material_resource_unload(nullptr, loaded, allocator, nullptr);
    return loaded != nullptr;
}

} // namespace material_source_detail

namespace msd = material_source_detail;

bool compile_material_source(const std::string &relative, std::vector<u8> &in_out_bytes)
{
    // Works on a copy of the text, which leaves in_out_bytes untouched until the compile has
    // succeeded.
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    const ConfigValue &root = source.root();
    test::MaterialResourceDesc resource;
    // The presence of "materials" selects the list form, in which no other key is allowed beside
    // it at the top level.
    if (const ConfigValue *list = root.find_member("materials")) {
        static const char *const LIST_KEYS[] = {"materials", nullptr};
        source.only_keys(root, "", "a list of materials", LIST_KEYS);
        std::vector<std::pair<u32, test::SingleMaterialDesc>> materials;
        if (const ConfigValue *object = source.object(root, "", "materials")) {
            for (const auto &[name, value] : msd::by_name(*object)) {
                const std::string path = key_path("materials", name.c_str());
                if (!value->is_object()) {
                    source.fail(path, "a material is an object ({ shader = \"lit\" ... })");
                    continue;
                }
                const u32 id = IdString32(name.c_str()).id;
                // Only the 32-bit id is stored, so two different names that hash alike could not
                // be told apart. The error falls on the later name in alphabetical order.
                for (const auto &[other, _] : materials)
                    if (other == id)
                        source.fail(path, "\"" + name + "\" has the id of another material; rename one");
                materials.push_back({id, {}});
                msd::read_material(source, *value, path, materials.back().second, false);
            }
        }
        (void)list;
        // by_name gave the order of the names; the list is written in the order of their ids.
        std::sort(materials.begin(), materials.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        resource.single = false;
        resource.material_data = test::write_material_list_data(materials);
    } else {
        test::SingleMaterialDesc material;
        msd::read_material(source, root, "", material, true);
        resource.material_data = test::write_single_material_data(material);
    }
    // Catches the errors reported along the way, after which the description may be incomplete.
    if (!source.ok())
        return false;
    std::vector<u8> bytes = test::write_material_resource(resource);
    if (!msd::engine_takes(bytes)) {
        source.fail("shader", "the engine would refuse the material");
        return false;
    }
    in_out_bytes = std::move(bytes);
    return true;
}

} // namespace ironfern::data_tool
