/*
 * Compiles two config text forms, the shading environment and its mapping, into binary resources,
 * replacing the text in the caller's buffer. Both entry points parse the text into a SourceText,
 * walk it into a description struct, and let a writer turn that into bytes. Problems go to
 * source.fail and the walk continues, so one run can report several; source.ok() is tested before
 * the writer runs. A variable's index in the sorted list ties the description together: bindings,
 * weights and mapping rows refer to it. The written bytes then go through the engine's own reader
 * or check before the answer is true.
 */
#include "shading_environment_source.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "render/shader_variable_block.h"
#include "render/shading_environment_mapping.h"
#include "render/shading_environment_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "source_values.h"
#include "writers/shading_environment_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace ironfern::data_tool {

namespace shading_environment_source_detail {

// One spelling of a type in the source, with the code that is written for it and how many floats
// one element takes.
struct TypeName {
    const char *name;
    u32 type;
    u32 floats; // per element; 0 for textures
};

// Rows are found by name, so their order is free. The float counts must agree with
// shading_variable_element_size, because read_value copies floats * count * 4 bytes into space
// that was reserved with that function.
constexpr TypeName ENVIRONMENT_TYPES[] = {
    {"scalar", SHADING_SCALAR, 1},
    {"vector2", SHADING_VECTOR2, 2},
    {"vector3", SHADING_VECTOR3, 3},
    {"vector4", SHADING_VECTOR4, 4},
    {"matrix4x4", SHADING_MATRIX4X4, 16},
    {"scalar_array", SHADING_SCALAR_ARRAY, 1},
    {"vector2_array", SHADING_VECTOR2_ARRAY, 2},
    {"vector3_array", SHADING_VECTOR3_ARRAY, 3},
    {"vector4_array", SHADING_VECTOR4_ARRAY, 4},
    {"matrix4x4_array", SHADING_MATRIX4X4_ARRAY, 16},
    {"texture", SHADING_TEXTURE, 0},
};

// The position in this list is the code written to the mapping, so the order must follow the
// shader variable type codes. A new type belongs at the position of its code.
constexpr const char *BLOCK_TYPES[SHADER_VARIABLE_TYPE_COUNT] = {
    "scalar",     "vector2",      "vector3",       "vector4",       "matrix4x4",     "integer",         "word",
    "boolean",    "scalar_array", "vector2_array", "vector3_array", "vector4_array", "matrix4x4_array", "integer_array",
    "word_array", "boolean_array"};

// The position is the row code that gets written, and it is also compared with
// SHADING_MAPPING_TEXTURE. Reordering the list changes the compiled rows.
constexpr const char *KINDS[] = {"value", "components", "scaled_color", "texture", "cascade_splits", "pairs"};

// An array's elements are made every frame: a count beyond this is not a shading value.
constexpr u32 MAX_ELEMENTS = SHADING_MAPPING_MAX_ELEMENTS;

// Sorting by name makes the compiled result independent of the order in which the source lists its
// members. The pointers refer into the parsed tree, so the SourceText must outlive the returned
// list. The argument has to be an object, since object() is dereferenced without a test.
std::vector<std::pair<std::string, const ConfigValue *>> by_name(const ConfigValue &object)
{
    std::vector<std::pair<std::string, const ConfigValue *>> out;
    for (const auto &member : *object.object())
        out.push_back({std::string(member.key.c_str()), &member.value});
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return out;
}

// The whole number at key (absent: fallback), reported unless from 1 to MAX_ELEMENTS.
bool element_count(SourceText &source, const ConfigValue &object, const std::string &path, u32 fallback, u32 &out)
{
    // Set first, so that an absent or nil count, and a refused one too, leaves the fallback in
    // out.
    out = fallback;
    const ConfigValue *v = object.find_member("count");
    if (!v || v->is_nil())
        return true;
    // Something that is not a number becomes -1, which the range test below refuses with the same
    // message as a bad number.
    const f64 x = v->is_number() ? v->number() : -1;
    // For example 4 passes, while 0 is below the range and 2.5 differs from its floor of 2. The
    // finite test comes first and catches NaN, for which the comparisons with 1 and MAX_ELEMENTS
    // would both be false.
    if (!std::isfinite(x) || x < 1 || x > MAX_ELEMENTS || std::floor(x) != x) {
        source.fail(key_path(path, "count"), "not a whole number from 1 to " + std::to_string(MAX_ELEMENTS));
        return false;
    }
    out = u32(x);
    return true;
}

// One accepted declaration. The type points into ENVIRONMENT_TYPES and the object into the parsed
// source; offset is a byte position that is the same in the value block of each set.
struct Variable {
    std::string name;
    const TypeName *type = nullptr;
    u32 count = 1;
    u32 offset = 0;
    std::string path;
    const ConfigValue *object = nullptr;
};

// The value of a variable from value_key of holder into bytes at the variable's offset.
void read_value(SourceText &source, const ConfigValue &holder, const std::string &path, const char *value_key,
                const Variable &v, std::vector<u8> &bytes)
{
    // A texture takes 12 bytes here: a 64-bit resource id, then a 32-bit field set to
    // SHADING_TEXTURE_NONE. With no value the function returns without touching the bytes, so what
    // the caller put there stays.
    if (v.type->type == SHADING_TEXTURE) {
        const ConfigValue *value = holder.find_member(value_key);
        if (!value || value->is_nil())
            return;
        // A zero byte inside the name is refused because the id is made from a C string, which
        // would end at that byte and give the id of a shorter name.
        if (!value->is_string() || std::memchr(value->c_str(), 0, value->string_length())) {
            source.fail(key_path(path, value_key), "not a texture's resource name (\"textures/sky\", \"\" for none)");
            return;
        }
        const std::string name(value->c_str(), value->string_length());
        // An empty name means no texture and is stored as id 0 without being hashed.
        const u64 id = name.empty() ? 0 : IdString64(name.c_str()).id;
        const u32 none = SHADING_TEXTURE_NONE;
        // Copied by memcpy because offsets advance in steps of 4 bytes, so the 8-byte id need not
        // be aligned for a u64.
        std::memcpy(bytes.data() + v.offset, &id, 8);
        std::memcpy(bytes.data() + v.offset + 8, &none, 4);
        return;
    }
    // The elements lie in one flat run: a vector3_array with count 2 expects 3 * 2 = 6 numbers.
    const u32 n = v.type->floats * v.count;
    const ConfigValue *value = holder.find_member(value_key);
    // A single float may be written as a bare number, as in default = 0.5. This also covers a
    // scalar_array with count 1; longer values go through the list path below.
    if (n == 1 && value && value->is_number()) {
        // Narrowed before the test, so a number too large for f32, such as 1e39, turns infinite
        // and is reported.
        const f32 x = f32(value->number());
        if (!std::isfinite(x))
            source.fail(key_path(path, value_key), "not a finite number");
        else
            std::memcpy(bytes.data() + v.offset, &x, 4);
        return;
    }
    // Read into a temporary first, so a refused list leaves the target bytes alone. The value test
    // does the same for an absent key: a missing default keeps its zeros instead of being
    // overwritten from here.
    std::vector<f32> numbers(n);
    if (source.numbers(holder, path, value_key, n, numbers.data()) && value && !value->is_nil())
        std::memcpy(bytes.data() + v.offset, numbers.data(), 4 * size_t(n));
}

} // namespace shading_environment_source_detail

// Works in place: source text comes in and the compiled resource goes out. A refused source leaves
// the buffer as it was, but a refusal at the read-back comes after the buffer was replaced, so the
// caller must not use it after false.
bool compile_shading_environment_source(const std::string &relative, std::vector<u8> &in_out_bytes)
{
    namespace d = shading_environment_source_detail;
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    // Stops here when the text did not parse, since there is no tree to walk. Later failures are
    // gathered and tested once, before writing.
    if (!source.ok())
        return false;
    static const char *const TOP_KEYS[] = {"material", "variables", "settings", nullptr};
    static const char *const VARIABLE_KEYS[] = {"type", "count", "default", "shader", "materials", nullptr};
    source.only_keys(source.root(), "", "a shading environment", TOP_KEYS);
    test::ShadingEnvironmentDesc desc;
    std::string material;
    if (source.text(source.root(), "", "material", false, material))
        desc.material = material.empty() ? 0 : IdString64(material.c_str()).id;

    // Variables in name order, each value at the next 4-byte offset.
    std::vector<d::Variable> variables;
    // The running total is the offset of the next variable. It grows after the checks in the loop,
    // so a refused variable takes no space.
    u64 size = 0;
    if (const ConfigValue *list = source.object(source.root(), "", "variables"))
        for (const auto &[name, value] : d::by_name(*list)) {
            d::Variable v;
            v.name = name;
            v.path = key_path("variables", name.c_str());
            // Kept for the later passes, which read the default, the shader name and the materials
            // from the same object.
            v.object = value;
            if (!value->is_object()) {
                source.fail(v.path, "a variable is an object ({ type = \"scalar\" default = 0.5 })");
                continue;
            }
            source.only_keys(*value, v.path, "a variable", VARIABLE_KEYS);
            std::string type;
            if (!source.text(*value, v.path, "type", true, type))
                continue;
            for (const d::TypeName &t : d::ENVIRONMENT_TYPES)
                if (type == t.name)
                    v.type = &t;
            if (!v.type) {
                source.fail(key_path(v.path, "type"), "not a variable type (scalar, vector2, vector3, vector4, "
                                                      "matrix4x4, their _array forms, texture)");
                continue;
            }
            // Relies on the codes of the array types lying together, from SHADING_SCALAR_ARRAY to
            // SHADING_MATRIX4X4_ARRAY, with the plain types and the texture outside that range.
            const bool array = v.type->type >= SHADING_SCALAR_ARRAY && v.type->type <= SHADING_MATRIX4X4_ARRAY;
            if (!d::element_count(source, *value, v.path, 1, v.count))
                continue;
            // A count of 1 on a plain type passes, since it says the same as leaving it out.
            if (!array && v.count != 1) {
                source.fail(key_path(v.path, "count"), "only the _array types take a count");
                continue;
            }
            // Taken before size grows: if the first variable needs 4 bytes, it lies at 0 and the
            // second at 4.
            v.offset = u32(size);
            size += u64(shading_variable_element_size(v.type->type)) * v.count;
            variables.push_back(v);
        }
    // Zero bytes are the value of a variable that gives no default.
    std::vector<u8> defaults(size, 0);
    for (const d::Variable &v : variables) {
        // Written before read_value, which returns early when the texture has no default; without
        // this the field would stay 0 instead of SHADING_TEXTURE_NONE.
        if (v.type->type == SHADING_TEXTURE) {
            const u32 none = SHADING_TEXTURE_NONE;
            std::memcpy(defaults.data() + v.offset + 8, &none, 4);
        }
        d::read_value(source, *v.object, v.path, "default", v, defaults);
    }
    // Pushed in the order of variables, so an index into that vector is also the index in the
    // written resource. The bindings and weights below depend on this.
    for (u32 i = 0; i < variables.size(); ++i) {
        const d::Variable &v = variables[i];
        desc.variables.push_back({v.type->type, v.count, IdString32(v.name.c_str()).id, v.offset});
    }
    // In the default set each variable has weight 1.
    desc.sets.push_back({SHADING_DEFAULT_SET, defaults, std::vector<f32>(variables.size(), 1.0f)});

    // Bindings: shader bindings in variable order (textures counted for their slots), material bindings likewise.
    u32 textures = 0;
    // A pass of its own, after the offsets are settled, because bindings are stored by variable
    // index.
    for (u32 i = 0; i < variables.size(); ++i) {
        const d::Variable &v = variables[i];
        const ConfigValue &object = *v.object;
        std::string shader;
        // The slot counter advances for textures that name a shader resource; an unbound texture
        // uses up no slot. With the bound textures at indices 1 and 4 the slots are 0 and 1, and
        // other types get 0.
        if (source.text(object, v.path, "shader", false, shader) && !shader.empty())
            desc.shader_bindings.push_back(
                {i, v.type->type == SHADING_TEXTURE ? textures++ : 0u, IdString32(shader.c_str()).id});
        if (const ConfigValue *materials = source.object(object, v.path, "materials"))
            for (const auto &[material_name, variable] : d::by_name(*materials)) {
                const std::string at = key_path(key_path(v.path, "materials"), material_name.c_str());
                // Relies on the codes from scalar to vector4 coming before those of matrices,
                // arrays and textures, so that one comparison excludes the rest.
                if (v.type->type > SHADING_VECTOR4) {
                    source.fail(at, "only scalar and vector variables reach materials");
                    continue;
                }
                if (!variable->is_string() || variable->string_length() == 0) {
                    source.fail(at, "not a material variable's name");
                    continue;
                }
                const std::string variable_name(variable->c_str(), variable->string_length());
                // The order follows from the sorted walks: by variable first, then by material
                // name within a variable.
                desc.material_bindings.push_back(
                    {IdString32(material_name.c_str()).id, IdString32(variable_name.c_str()).id, i});
            }
    }

    // Named sets: the defaults with the named values, those at weight 1.
    if (const ConfigValue *settings = source.object(source.root(), "", "settings"))
        for (const auto &[set_name, set] : d::by_name(*settings)) {
            const std::string path = key_path("settings", set_name.c_str());
            if (!set->is_object()) {
                source.fail(path, "a settings set is an object ({ fog = 0.9 })");
                continue;
            }
            // Compared by id and not by spelling, because the id is what the resource stores and
            // what the default set was pushed under.
            if (IdString32(set_name.c_str()).id == SHADING_DEFAULT_SET) {
                source.fail(path, "the \"default\" set is made of the variables' defaults");
                continue;
            }
            // Starts as a full copy of the defaults with weight 0 throughout. A variable the set
            // does not name therefore still holds its default bytes.
            test::ShadingSetDesc out{IdString32(set_name.c_str()).id, defaults,
                                     std::vector<f32>(variables.size(), 0.0f)};
            // The value is left unused because read_value looks the key up in the set again, with
            // the name it also needs for its reports.
            for (const auto &[variable_name, value] : d::by_name(*set)) {
                (void)value;
                // The search covers accepted variables. A setting for a variable that was refused
                // above is therefore reported as well, as a follow-up to the first fault.
                const auto found = std::find_if(variables.begin(), variables.end(),
                                                [&](const d::Variable &v) { return v.name == variable_name; });
                if (found == variables.end()) {
                    source.fail(key_path(path, variable_name.c_str()), "names no variable of the environment");
                    continue;
                }
                // The same reader as for defaults, with the set as holder and the variable's name
                // as key. The offset found once serves both blocks, as they share a layout.
                d::read_value(source, *set, path, variable_name.c_str(), *found, out.values);
                out.weights[size_t(found - variables.begin())] = 1.0f;
            }
            desc.sets.push_back(out);
        }
    // Sorted by id, not by name, which places the default set among the named ones and brings
    // equal ids next to each other for the check below.
    std::sort(desc.sets.begin(), desc.sets.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    for (size_t i = 1; i < desc.sets.size(); ++i)
        if (desc.sets[i].name == desc.sets[i - 1].name)
            source.fail("settings", "two sets have names with one id");
    // The single gate for the faults gathered above. Descriptions with skipped items do not get
    // past it, so the index shifts they cause cannot reach the output.
    if (!source.ok())
        return false;
    in_out_bytes = test::write_shading_environment(desc);
    // Read back through the engine's reader: what the tool writes, the engine takes.
    ProxyAllocator allocator("shading environment source", *default_allocator());
    const char *why = nullptr;
    {
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(in_out_bytes.data(), in_out_bytes.size()), allocator);
        StreamReader reader(allocator, stream);
        // The resource is built just to see whether the reader takes it, and is destroyed at once.
        // The verdict is carried by why, which starts as null.
        if (ShadingEnvironmentResource *read = read_shading_environment(reader, allocator, why))
            destroy_shading_environment_resource(allocator, read);
    }
    if (why) {
        std::fprintf(stderr, "data_tool: %s: the compiled shading environment %s\n", relative.c_str(), why);
        return false;
    }
    return true;
}

// Variables are written in name order, textures and rows in list order. Rows name their target in
// the source and store its position, so both target lists must be complete before the rows are
// read.
bool compile_shading_environment_mapping_source(const std::string &relative, std::vector<u8> &in_out_bytes)
{
    namespace d = shading_environment_source_detail;
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    static const char *const TOP_KEYS[] = {"variables", "textures", "rows", nullptr};
    static const char *const VARIABLE_KEYS[] = {"type", "count", nullptr};
    static const char *const ROW_KEYS[] = {"kind", "target", "properties", nullptr};
    source.only_keys(source.root(), "", "a shading environment mapping", TOP_KEYS);
    test::ShadingMappingDesc desc;
    // These run parallel to desc.variables and desc.resources: a name is pushed together with its
    // record, so a position found in one is valid in the other.
    std::vector<std::string> variable_names, texture_names;
    if (const ConfigValue *list = source.object(source.root(), "", "variables"))
        for (const auto &[name, value] : d::by_name(*list)) {
            const std::string path = key_path("variables", name.c_str());
            if (!value->is_object()) {
                source.fail(path, "a variable is an object ({ type = \"vector3\" })");
                continue;
            }
            source.only_keys(*value, path, "a variable", VARIABLE_KEYS);
            std::string type;
            if (!source.text(*value, path, "type", true, type))
                continue;
            // One past the last code stands for no match.
            u32 code = SHADER_VARIABLE_TYPE_COUNT;
            for (u32 t = 0; t < SHADER_VARIABLE_TYPE_COUNT; ++t)
                if (type == d::BLOCK_TYPES[t])
                    code = t;
            if (code == SHADER_VARIABLE_TYPE_COUNT) {
                source.fail(key_path(path, "type"), "not a shader variable type (scalar ... boolean_array)");
                continue;
            }
            u32 count = 1;
            if (!d::element_count(source, *value, path, 1, count))
                continue;
            desc.variables.push_back({code, count, IdString32(name.c_str()).id});
            variable_names.push_back(name);
        }
    // The list position is what a texture row stores, so moving a name in the source changes the
    // compiled rows.
    if (const ConfigValue *list = source.array(source.root(), "", "textures"))
        for (u32 i = 0; i < list->array_size(); ++i) {
            const ConfigValue &name = (*list->array())[i];
            if (!name.is_string() || name.string_length() == 0) {
                source.fail("textures[" + std::to_string(i) + "]", "not a shader resource's name");
                continue;
            }
            texture_names.emplace_back(name.c_str(), name.string_length());
            desc.resources.push_back(IdString32(texture_names.back().c_str()).id);
        }
    if (const ConfigValue *rows = source.array(source.root(), "", "rows"))
        for (u32 i = 0; i < rows->array_size(); ++i) {
            const ConfigValue &row = (*rows->array())[i];
            const std::string path = "rows[" + std::to_string(i) + "]";
            if (!row.is_object()) {
                source.fail(path, "a row is an object ({ kind = \"value\" target = \"fog\" properties = [\"fog\"] })");
                continue;
            }
            source.only_keys(row, path, "a row", ROW_KEYS);
            std::string kind, target;
            if (!source.text(row, path, "kind", true, kind) || !source.text(row, path, "target", true, target))
                continue;
            // 0xffff stands for no match; the real codes are 0 to 5.
            u16 code = 0xffff;
            for (u16 k = 0; k < 6; ++k)
                if (kind == d::KINDS[k])
                    code = k;
            if (code == 0xffff) {
                source.fail(key_path(path, "kind"),
                            "not a row kind (value, components, scaled_color, texture, cascade_splits, pairs)");
                continue;
            }
            // The kind decides which list the target is looked up in, so a variable and a texture
            // may share a name without being confused.
            const std::vector<std::string> &targets = code == SHADING_MAPPING_TEXTURE ? texture_names : variable_names;
            const auto found = std::find(targets.begin(), targets.end(), target);
            if (found == targets.end()) {
                source.fail(key_path(path, "target"), code == SHADING_MAPPING_TEXTURE
                                                          ? "names none of the mapping's textures"
                                                          : "names none of the mapping's variables");
                continue;
            }
            // With variables splits and sun_color, a scaled_color row aimed at sun_color gets code
            // 2 and target 1, as splits sorts first. Properties not given keep the key 0.
            test::MappingEntryDesc entry{code, u16(found - targets.begin()), {0, 0, 0, 0}};
            if (const ConfigValue *properties = source.array(row, path, "properties")) {
                if (properties->array_size() > 4)
                    source.fail(key_path(path, "properties"), "names more than four properties");
                // The bound of 4 protects entry.keys, because reading goes on after a longer list
                // has been reported.
                for (u32 k = 0; k < properties->array_size() && k < 4; ++k) {
                    const ConfigValue &p = (*properties->array())[k];
                    if (!p.is_string() || p.string_length() == 0) {
                        source.fail(key_path(path, "properties") + "[" + std::to_string(k) + "]",
                                    "not a property's name");
                        continue;
                    }
                    entry.keys[k] = IdString32(std::string(p.c_str(), p.string_length()).c_str()).id;
                }
            }
            desc.entries.push_back(entry);
        }
    // Targets are stored as u16, so the tables must stay within that range. The check comes after
    // the rows were filled, which is early enough because nothing is written until source.ok() has
    // been tested.
    if (desc.variables.size() > 0xffff || desc.resources.size() > 0xffff || desc.entries.size() > 0xffff)
        source.fail("rows", "more than 65535 variables, textures or rows");
    if (!source.ok())
        return false;
    in_out_bytes = test::write_shading_environment_mapping(desc);
    ShadingMappingView view;
    // A null answer means the engine's check accepts the bytes; otherwise the text says why. The
    // view is an output the check requires and is not used further.
    if (const char *why = check_shading_environment_mapping(in_out_bytes.data(), in_out_bytes.size(), view)) {
        std::fprintf(stderr, "data_tool: %s: the compiled shading environment mapping %s\n", relative.c_str(), why);
        return false;
    }
    return true;
}

} // namespace ironfern::data_tool
