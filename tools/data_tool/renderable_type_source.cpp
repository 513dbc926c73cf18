/*
 * Turns the config text of a renderable type into the bytes the engine loads. The variable and
 * property readers append to one shared description and raise one shared reach, the first byte
 * past everything placed so far, from which the data size is then derived. Variables are read
 * before properties, and the size is settled only after both. Faults are gathered in the source
 * object, so one run can report several, and its state is tested before anything is written. The
 * finished bytes must also pass the engine's own check before they replace the input.
 */
#include "renderable_type_source.h"

#include "foundation/id_string.h"
#include "render/renderable_type.h"
#include "source_values.h"
#include "writers/renderable_type_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ironfern::data_tool {

namespace renderable_type_source_detail {

// Destinations and word counts are in 32-bit words, not bytes. The default index is where a
// variable's words begin in the shared defaults list, so a default may start at 254 at the latest.
constexpr u32 MOST_DESTINATION = 0x3fff;
constexpr u32 MOST_WORDS = 0xfff;
constexpr u32 MOST_DEFAULT_INDEX = 254;

std::string at_index(const char *list, u32 i)
{
    return std::string(list) + "[" + std::to_string(i) + "]";
}

// A whole number from low to high; false (reported) when the member is present and not one.
bool whole(SourceText &source, const ConfigValue &object, const std::string &path, const char *key, f64 low, f64 high,
           u32 &out)
{
    const ConfigValue *value = object.find_member(key);
    // An absent or nil member leaves out as the caller set it, so callers put the fallback there
    // first.
    if (!value || value->is_nil())
        return true;
    const f64 x = value->is_number() ? value->number() : -1.0;
    // The range is tested on the f64, which holds every u32 exactly, so the cast below can't wrap
    // or drop a fraction.
    if (!value->is_number() || !std::isfinite(x) || std::floor(x) != x || x < low || x > high) {
        source.fail(key_path(path, key), "not a whole number from " + std::to_string(u64(low)) + " to " +
                                             std::to_string(u64(high)));
        return false;
    }
    out = u32(x);
    return true;
}

// The words of one default value; false (reported) for a value of another kind.
bool default_words(SourceText &source, const ConfigValue &value, const std::string &path, std::vector<u32> &out)
{
    if (value.is_array()) {
        // Arrays are flattened in order, nested ones too: [1, [2, 3]] gives three words. A failure
        // midway leaves the earlier words in out, so the caller must drop it.
        for (u32 i = 0; i < value.array_size(); ++i)
            if (!default_words(source, (*value.array())[i], path + "[" + std::to_string(i) + "]", out))
                return false;
        return true;
    }
    if (value.is_bool()) {
        out.push_back(value.bool_value() ? 1u : 0u);
        return true;
    }
    // Finiteness is tested after narrowing to f32: 1e39 is finite as f64 but not as f32, and so is
    // refused.
    if (value.is_number() && std::isfinite(f32(value.number()))) {
        const f32 f = f32(value.number());
        // Numbers are stored as float bits even when whole: 1 becomes 0x3f800000, while true
        // becomes 1.
        u32 bits;
        std::memcpy(&bits, &f, 4);
        out.push_back(bits);
        return true;
    }
    if (value.is_string()) {
        // A text becomes its 64-bit id, low half first, so a copy with a text default needs words
        // = 2.
        const u64 id = IdString64::from_data(value.string_length(), value.c_str()).id;
        out.push_back(u32(id));
        out.push_back(u32(id >> 32));
        return true;
    }
    source.fail(path, "not a number, true, false, a text or an array of them");
    return false;
}

// Appends the variable only after every check that returns has passed, and returns nothing: the
// caller learns of a fault through source.ok().
void read_variable(SourceText &source, const ConfigValue &v, const std::string &path, test::RenderableTypeDesc &out,
                   u32 &reach)
{
    static const char *const KEYS[] = {"name", "kind", "words", "destination", "default", nullptr};
    if (!v.is_object()) {
        source.fail(path, "a variable is an object ({ name = \"intensity\" kind = \"copy\" destination = 4 })");
        return;
    }
    source.only_keys(v, path, "a variable", KEYS);
    std::string name, kind;
    if (!source.text(v, path, "name", true, name) || !source.text(v, path, "kind", true, kind))
        return;
    u32 code;
    if (kind == "copy")
        code = RENDERABLE_COPY_WORDS;
    else if (kind == "colour_temperature")
        code = RENDERABLE_COLOUR_TEMPERATURE;
    else if (kind == "none")
        code = 2;
    else {
        source.fail(key_path(path, "kind"), "\"" + kind + "\" is not a kind (copy, colour_temperature, none)");
        return;
    }
    // A copy without "words" moves one word; the other kinds keep 0 here, whatever they write.
    u32 words = code == RENDERABLE_COPY_WORDS ? 1 : 0, destination = 0;
    if (code == RENDERABLE_COPY_WORDS && !whole(source, v, path, "words", 0, MOST_WORDS, words))
        return;
    // Reports without returning, so faults further down in the same variable are reported too.
    if (code != RENDERABLE_COPY_WORDS && v.find_member("words"))
        source.fail(key_path(path, "words"), "only a copy has words");
    if (!v.find_member("destination")) {
        source.fail(path, "\"destination\" is missing");
        return;
    }
    if (!whole(source, v, path, "destination", 0, MOST_DESTINATION, destination))
        return;
    u32 default_index = RENDERABLE_NO_DEFAULT;
    if (const ConfigValue *value = v.find_member("default"); value && !value->is_nil()) {
        std::vector<u32> given;
        const std::string at = key_path(path, "default");
        if (!default_words(source, *value, at, given))
            return;
        // This is what the variable reads, which can differ from what it writes: a colour
        // temperature takes one word and writes three.
        const u32 needed = code == RENDERABLE_COPY_WORDS ? words : code == RENDERABLE_COLOUR_TEMPERATURE ? 1 : 0;
        if (given.size() != needed) {
            source.fail(at, "gives " + std::to_string(given.size()) + " words; the variable reads " +
                                std::to_string(needed));
            return;
        }
        if (out.defaults.size() > MOST_DEFAULT_INDEX) {
            source.fail(at, "the defaults already hold 255 words");
            return;
        }
        // The index is taken before the insert, so it points at this default's first word: with 5
        // words already held, it is 5.
        default_index = u32(out.defaults.size());
        out.defaults.insert(out.defaults.end(), given.begin(), given.end());
    }
    // Destination counts words and reach counts bytes: a one-word copy to destination 4 reaches (4
    // + 1) * 4 = 20. A "none" variable writes nothing, yet its destination still raises reach.
    const u32 written = code == RENDERABLE_COPY_WORDS ? words : code == RENDERABLE_COLOUR_TEMPERATURE ? 3 : 0;
    reach = std::max(reach, (destination + written) * 4);
    out.variables.push_back({IdString32(name.c_str()).id, code, default_index, words, destination});
}

void read_property(SourceText &source, const ConfigValue &p, const std::string &path, test::RenderableTypeDesc &out,
                   u32 &reach)
{
    static const char *const KEYS[] = {"name", "id", "offset", nullptr};
    if (!p.is_object()) {
        source.fail(path, "a property is an object ({ id = \"abd4d74b\" offset = 16 })");
        return;
    }
    source.only_keys(p, path, "a property", KEYS);
    std::string name, id_text;
    if (!source.text(p, path, "name", false, name) || !source.text(p, path, "id", false, id_text))
        return;
    if (name.empty() == id_text.empty()) {
        source.fail(path, "a property has a name or an id, not both or neither");
        return;
    }
    u32 id = 0;
    if (!id_text.empty()) {
        char *end = nullptr;
        const unsigned long long parsed = std::strtoull(id_text.c_str(), &end, 16);
        if (id_text.size() != 8 || *end || parsed > 0xffffffffull) {
            source.fail(key_path(path, "id"), "\"" + id_text + "\" is not an id of eight hex digits");
            return;
        }
        id = u32(parsed);
    } else {
        id = IdString32(name.c_str()).id;
    }
    // Without an "offset" the property keeps this marker, takes no room in the data and leaves
    // reach alone.
    u32 offset = RENDERABLE_NO_STORAGE;
    if (!whole(source, p, path, "offset", 0, 0xfffffffeu, offset))
        return;
    // Ids are compared, not spellings, so a name and a hex id that stand for the same property
    // count as duplicates.
    for (const test::RenderablePropertyDesc &other : out.properties)
        if (other.id == id) {
            source.fail(path, "names the property of another entry");
            return;
        }
    if (offset != RENDERABLE_NO_STORAGE) {
        // The sum is made in 64 bits because an offset near the top of the range would wrap in 32.
        // A width of 0 still counts as one byte, so the offset itself lies inside the data.
        const u64 end = u64(offset) + std::max(renderable_property_width(id), 1u);
        reach = end > 0xffffffffull ? 0xffffffffu : std::max(reach, u32(end));
    }
    out.properties.push_back({id, offset});
}

} // namespace renderable_type_source_detail

namespace rtsd = renderable_type_source_detail;

bool compile_renderable_type_source(const std::string &relative, std::vector<u8> &in_out_bytes)
{
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    const ConfigValue &root = source.root();
    static const char *const KEYS[] = {"data_size", "variables", "properties", nullptr};
    source.only_keys(root, "", "a renderable type", KEYS);
    test::RenderableTypeDesc type;
    u32 reach = 0;
    if (const ConfigValue *variables = source.array(root, "", "variables"))
        for (u32 i = 0; i < variables->array_size(); ++i)
            rtsd::read_variable(source, (*variables->array())[i], rtsd::at_index("variables", i), type, reach);
    if (const ConfigValue *properties = source.array(root, "", "properties"))
        for (u32 i = 0; i < properties->array_size(); ++i)
            rtsd::read_property(source, (*properties->array())[i], rtsd::at_index("properties", i), type, reach);
    // Rounds up to whole words: a reach of 18 gives 20. A stated "data_size" replaces this
    // unrounded; it may exceed reach but not fall below it.
    type.data_size = (reach + 3) / 4 * 4;
    if (root.find_member("data_size")) {
        u32 size = 0;
        if (rtsd::whole(source, root, "", "data_size", 0, 0xffffffffu, size)) {
            if (size < reach)
                source.fail("data_size", std::to_string(size) + " bytes; the variables and properties reach " +
                                             std::to_string(reach));
            type.data_size = size;
        }
    }
    // The readers return nothing, so this test is what keeps a partly read type from being
    // written.
    if (!source.ok())
        return false;
    std::vector<u8> bytes = test::write_renderable_type(type);
    if (!check_renderable_type(bytes.data(), bytes.size(), relative.c_str())) {
        source.fail("", "the engine would refuse the type");
        return false;
    }
    // The only write to the caller's bytes; every earlier return leaves the source text in place.
    in_out_bytes = std::move(bytes);
    return true;
}

} // namespace ironfern::data_tool
