/*
 * Serialises a level description section by section into one buffer, while a second list records
 * the offsets of fields by name. The header is laid down as zeros, and starting a section fills in
 * the header word that points at it; tables whose targets come later are written with zero offsets
 * and patched. LevelBytes does the appending and patching, write_level sets the section order, and
 * write_story and object_set_table handle nested shapes. ScriptDataWriter stands apart and builds
 * byte blobs of counted records.
 */
#include "writers/level_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ironfern::test {
namespace level_writer_detail {

// The order is the layout: entry i lives in the header at byte 4 + 4 * i, so flow, at index 7, is
// at 32. Inserting or moving a name shifts the header words behind it.
const std::vector<std::string> HEADER_FIELDS = {
    "unit_count", "background_unit_count", "unit_script_data", "light_overrides", "camera_overrides",
    "level_unit_offset", "level_unit_size", "flow", "flow_data", "trigger_count", "triggers",
    "unit_flow_binding_count", "unit_flow_bindings", "entity_flow_binding_count", "entity_flow_bindings",
    "navigation", "script_data", "particle_effect_count", "particle_effects", "spline_count", "splines",
    "volume_count", "volumes", "volume_unit_count", "volume_units", "object_set_count", "object_set_names",
    "unit_object_sets", "particle_effect_object_sets", "trigger_object_sets", "sound_object_sets",
    "nested_level_count", "nested_levels", "scatter", "sound_scape", "stories", "entities", "material_overrides",
};

std::string at(const std::string &what, size_t i) { return what + "[" + std::to_string(i) + "]"; }

// Appends straight into the LevelWritten it is given, so recorded offsets and bytes stay in step;
// that object must outlive this one.
class LevelBytes {
public:
    explicit LevelBytes(LevelWritten &out) : m_out(out) {}

    size_t size() const { return m_out.bytes.size(); }
    void align(size_t n)
    {
        while (m_out.bytes.size() % n)
            m_out.bytes.push_back(0);
    }
    // Copies the raw bytes of T, so the argument's type sets the width in the file; the u32 casts
    // around sizes at the call sites turn size_t counts into 4-byte words.
    template <class T> void value(const T &v)
    {
        const u8 *p = reinterpret_cast<const u8 *>(&v);
        m_out.bytes.insert(m_out.bytes.end(), p, p + sizeof(T));
    }
    template <class T, size_t N> void values(const std::array<T, N> &a)
    {
        for (const T &v : a)
            value(v);
    }
    void bytes(const std::vector<u8> &b) { m_out.bytes.insert(m_out.bytes.end(), b.begin(), b.end()); }
    void field(const std::string &name, u32 v)
    {
        m_out.fields.emplace_back(name, size());
        value(v);
    }
    void set(size_t offset, u32 v) { std::memcpy(m_out.bytes.data() + offset, &v, 4); }
    // Names are matched by text, and one that is not in HEADER_FIELDS aborts, so a misspelt
    // section name shows at once instead of leaving its word zero.
    void header(const std::string &name, size_t v)
    {
        for (size_t i = 0; i < HEADER_FIELDS.size(); ++i)
            if (HEADER_FIELDS[i] == name) {
                set(4 + 4 * i, u32(v));
                return;
            }
        std::fprintf(stderr, "level_writer: no header field \"%s\"\n", name.c_str());
        std::abort();
    }
    // Aligns to 4 and points the header field at what follows.
    void start(const std::string &name, size_t alignment = 4)
    {
        align(alignment);
        header(name, size());
    }

private:
    LevelWritten &m_out;
};

// One object-set list reference per item, then the id arrays.
void object_set_table(LevelBytes &b, const std::string &name, const std::vector<const std::vector<u32> *> &lists)
{
    b.start(name);
    const size_t table = b.size();
    for (size_t i = 0; i < lists.size(); ++i) {
        b.value(u32(lists[i]->size()));
        b.field(at(name, i) + ".offset", 0);
    }
    for (size_t i = 0; i < lists.size(); ++i) {
        if (lists[i]->empty())
            continue;
        // Entries are 8 bytes, count then offset, so the offset word of entry 2 is at table + 20.
        // An empty list was skipped and keeps offset 0.
        b.set(table + 8 * i + 4, u32(b.size()));
        for (u32 id : *lists[i])
            b.value(id);
    }
}

void placed(LevelBytes &b, const LevelVector3 &position, const LevelQuaternion &rotation, const LevelVector3 &scale)
{
    b.values(position);
    b.values(rotation);
    b.values(scale);
}

// Writes the counts and times, then the channel records, one pool of key floats for the whole
// story, and the tracks. The track offset is relative to the story's start and is patched once the
// pool has been written.
void write_story(LevelBytes &b, size_t k, const LevelStoryDesc &story)
{
    const std::string name = at("story", k);
    const size_t start = b.size();
    b.value(u32(0));
    b.value(u32(story.channels.size()));
    b.value(u32(story.tracks.size()));
    b.field(name + ".track_offset", 0);
    b.value(story.start_time);
    b.value(story.end_time);
    // Running length of the key pool in floats, not bytes: a first channel with 6 floats has key
    // offset 0 and the next one 6.
    u32 key_words = 0;
    for (size_t j = 0; j < story.channels.size(); ++j) {
        const LevelStoryChannelDesc &c = story.channels[j];
        const std::string channel = name + at(".channel", j);
        const size_t at_channel = b.size();
        b.value(c.kind);
        b.value(u32(0));
        // The kind picks what the channel targets: kind 2 stores a component key here and an index
        // below, the others a unit index and a node.
        if (c.kind == 2) {
            b.value(c.component_key);
        } else {
            b.field(channel + ".unit_index", c.unit_index);
            b.value(c.node);
        }
        // Kind 1 with an address stores up to six address entries where the others store the
        // channel type; further entries are dropped.
        if (c.kind == 1 && !c.address.empty()) {
            for (size_t w = 0; w < c.address.size() && w < 6; ++w)
                b.value(c.address[w]);
        } else {
            b.value(c.channel_type);
        }
        if (c.kind == 2)
            b.value(c.component_index);
        // The forms above differ in length, so zeros fill the record to 48 bytes and the fields
        // that follow sit at the same place in each form.
        while (b.size() < at_channel + 48)
            b.value(u8(0));
        b.value(c.interpolation);
        // A key is 1 + value_width floats; 6 floats at width 1 make 3 keys, and a leftover partial
        // key is not counted.
        b.value(u32(c.keys.size() / (1 + c.value_width)));
        b.field(channel + ".value_width", c.value_width);
        b.value(c.before_rule);
        b.value(c.after_rule);
        b.field(channel + ".key_offset", key_words);
        key_words += u32(c.keys.size());
    }
    for (const LevelStoryChannelDesc &c : story.channels)
        for (f32 key : c.keys)
            b.value(key);
    b.set(start + 12, u32(b.size() - start));
    // Track records grow with their times and have no offsets of their own, so reaching track 2
    // means stepping over 0 and 1.
    for (size_t t = 0; t < story.tracks.size(); ++t) {
        const LevelStoryTrackDesc &track = story.tracks[t];
        b.value(track.id);
        b.field(name + at(".track", t) + ".cursor", u32(track.cursor));
        b.field(name + at(".track", t) + ".key_count", u32(track.times.size()));
        for (f32 time : track.times)
            b.value(time);
    }
}

} // namespace level_writer_detail

using namespace level_writer_detail;

// Appends one record: path length, path keys, type, payload. The payload goes in as given, so
// keeping records on 4-byte boundaries is up to the caller.
ScriptDataWriter &ScriptDataWriter::raw(const std::vector<u32> &path, u32 type, const std::vector<u8> &payload)
{
    auto word = [this](u32 v) {
        const u8 *p = reinterpret_cast<const u8 *>(&v);
        m_values.insert(m_values.end(), p, p + 4);
    };
    word(u32(path.size()));
    for (u32 key : path)
        word(key);
    word(type);
    m_values.insert(m_values.end(), payload.begin(), payload.end());
    ++m_count;
    return *this;
}

ScriptDataWriter &ScriptDataWriter::boolean(const std::vector<u32> &path, bool value)
{
    const u32 v = value ? 1 : 0;
    return raw(path, 1, std::vector<u8>(reinterpret_cast<const u8 *>(&v), reinterpret_cast<const u8 *>(&v) + 4));
}

ScriptDataWriter &ScriptDataWriter::number(const std::vector<u32> &path, f32 value)
{
    return raw(path, 2,
               std::vector<u8>(reinterpret_cast<const u8 *>(&value), reinterpret_cast<const u8 *>(&value) + 4));
}

ScriptDataWriter &ScriptDataWriter::string(const std::vector<u32> &path, const std::string &value)
{
    // The length counts the text alone, without padding or terminator: hello stores 5, and its 9
    // payload bytes are padded to 12.
    const u32 length = u32(value.size());
    std::vector<u8> payload(reinterpret_cast<const u8 *>(&length), reinterpret_cast<const u8 *>(&length) + 4);
    payload.insert(payload.end(), value.begin(), value.end());
    while (payload.size() % 4)
        payload.push_back(0);
    return raw(path, 3, payload);
}

// A record that is just a zero path length, with neither type nor payload, yet it counts towards
// the total.
ScriptDataWriter &ScriptDataWriter::empty_path()
{
    const u32 zero = 0;
    m_values.insert(m_values.end(), reinterpret_cast<const u8 *>(&zero), reinterpret_cast<const u8 *>(&zero) + 4);
    ++m_count;
    return *this;
}

// The record count is put in front here and not in m_values, so more records may be added after a
// call and the next call includes them.
std::vector<u8> ScriptDataWriter::bytes() const
{
    std::vector<u8> out(reinterpret_cast<const u8 *>(&m_count), reinterpret_cast<const u8 *>(&m_count) + 4);
    out.insert(out.end(), m_values.begin(), m_values.end());
    return out;
}

LevelWritten write_level(const LevelDesc &level)
{
    LevelWritten written;
    LevelBytes b(written);
    // Navigation, scatter, sound scape, entities and stories are skipped when not given and keep
    // header offset 0; the other sections get an offset even when they hold nothing.
    written.bytes.resize(0xb0, 0);
    for (size_t i = 0; i < HEADER_FIELDS.size(); ++i)
        written.fields.emplace_back("header." + HEADER_FIELDS[i], 4 + 4 * i);
    b.header("unit_count", level.units.size());
    b.header("background_unit_count", level.background_unit_count);

    std::vector<size_t> override_fields;
    // The header holds a unit count but no offset, so the records have to start right behind it at
    // 0xb0; a section written before them would be taken for units.
    for (size_t i = 0; i < level.units.size(); ++i) {
        const LevelUnitDesc &u = level.units[i];
        b.value(u.id);
        b.value(u.name);
        b.value(u.resource);
        b.value(u.material);
        placed(b, u.position, u.rotation, u.scale);
        b.value(u32(u.orientation_overrides.size()));
        override_fields.push_back(b.size());
        b.field(at("unit", i) + ".overrides", 0);
    }
    for (size_t i = 0; i < level.units.size(); ++i) {
        if (level.units[i].orientation_overrides.empty())
            continue;
        b.set(override_fields[i], u32(b.size()));
        for (const auto &record : level.units[i].orientation_overrides)
            b.values(record);
    }

    b.start("unit_script_data");
    const size_t unit_data_table = b.size();
    for (size_t i = 0; i < level.units.size(); ++i)
        b.field(at("unit_script_data", i), 0);
    for (size_t i = 0; i < level.units.size(); ++i) {
        if (level.units[i].script_data.empty())
            continue;
        b.align(4);
        b.set(unit_data_table + 4 * i, u32(b.size()));
        b.bytes(level.units[i].script_data);
    }

    // This section opens with its own count, since the header has none for it; the camera and
    // material overrides do the same.
    b.start("light_overrides");
    b.value(u32(level.light_overrides.size()));
    for (size_t i = 0; i < level.light_overrides.size(); ++i) {
        b.field(at("light_override", i) + ".unit_index", level.light_overrides[i].unit_index);
        b.value(level.light_overrides[i].light);
        b.values(level.light_overrides[i].description);
    }
    b.start("camera_overrides");
    b.value(u32(level.camera_overrides.size()));
    for (size_t i = 0; i < level.camera_overrides.size(); ++i) {
        const LevelCameraOverrideDesc &c = level.camera_overrides[i];
        b.field(at("camera_override", i) + ".unit_index", c.unit_index);
        b.value(c.camera);
        b.value(c.far_range);
        b.value(c.near_range);
        b.value(c.projection_type);
        b.value(c.vertical_fov);
    }

    b.start("level_unit_offset");
    b.header("level_unit_size", level.level_unit.size());
    b.bytes(level.level_unit);

    // The flow given, or the smallest: no nodes, no lists, the template right behind the header. The flow data
    // defaults are a copy of its template.
    b.start("flow");
    const size_t flow = b.size();
    written.fields.emplace_back("flow.template_offset", flow + 0x64);
    written.fields.emplace_back("flow.template_size", flow + 0x68);
    std::vector<u8> defaults(40, 0);
    if (level.flow.size() >= 0x6c) {
        b.bytes(level.flow);
        u32 template_offset = 0, template_size = 0;
        std::memcpy(&template_offset, level.flow.data() + 0x64, 4);
        std::memcpy(&template_size, level.flow.data() + 0x68, 4);
        // The sum is done in 64 bits so it cannot wrap; a flow whose template words point outside
        // it keeps the 40 zero bytes as defaults.
        if (u64(template_offset) + template_size <= level.flow.size())
            defaults.assign(level.flow.begin() + template_offset, level.flow.begin() + template_offset + template_size);
    } else {
        // Adds the 108-byte header alone. The flow data section lands directly behind it with no
        // padding, so its 40 zero bytes also serve as this flow's template, at flow + 0x6c.
        written.bytes.resize(flow + 0x6c, 0);
        b.set(flow + 0x64, 0x6c);
        b.set(flow + 0x68, 40);
    }
    b.start("flow_data");
    b.bytes(defaults);

    b.header("trigger_count", level.triggers.size());
    b.start("triggers");
    for (const LevelTriggerDesc &t : level.triggers) {
        b.values(t.pose);
        b.values(t.half_extents);
        b.value(t.flow_node);
        b.value(t.actor_template);
        b.value(t.shape_template);
    }
    b.header("unit_flow_binding_count", level.unit_flow_bindings.size());
    b.start("unit_flow_bindings");
    for (size_t i = 0; i < level.unit_flow_bindings.size(); ++i) {
        b.field(at("unit_flow_binding", i) + ".unit_index", level.unit_flow_bindings[i].first);
        b.value(level.unit_flow_bindings[i].second);
        b.value(u32(0));
    }
    b.header("entity_flow_binding_count", level.entity_flow_bindings.size());
    b.start("entity_flow_bindings");
    for (const auto &binding : level.entity_flow_bindings) {
        b.value(binding.first);
        b.value(binding.second);
    }
    if (!level.navigation.empty()) {
        b.start("navigation");
        b.bytes(level.navigation);
    }
    b.start("script_data");
    b.bytes(level.script_data);

    b.header("particle_effect_count", level.particle_effects.size());
    b.start("particle_effects", 8);
    for (const LevelParticleEffectDesc &e : level.particle_effects) {
        b.value(e.effect);
        placed(b, e.position, e.rotation, e.scale);
        b.value(e.spawn_on_load);
        b.value(u32(0));
    }
    b.header("spline_count", level.splines.size());
    b.start("splines");
    // Splines are packed one after another with no offset table, so a wrong point count shifts the
    // start of those behind it.
    for (size_t i = 0; i < level.splines.size(); ++i) {
        b.value(level.splines[i].name);
        b.field(at("spline", i) + ".point_count", u32(level.splines[i].points.size()));
        for (const LevelVector3 &p : level.splines[i].points)
            b.values(p);
    }
    b.header("volume_count", level.volumes.size());
    b.start("volumes");
    for (size_t i = 0; i < level.volumes.size(); ++i) {
        const LevelVolumeDesc &v = level.volumes[i];
        const std::string name = at("volume", i);
        b.values(v.pose);
        b.values(v.bounds_min);
        b.values(v.bounds_max);
        b.values(v.inverse_pose);
        b.value(v.name);
        b.value(v.total_area);
        b.value(u32(v.triangles.size()));
        // Measured from the start of this volume's record: 172 bytes of fixed fields, then 8 per
        // point, so 4 points give 204. Adding a fixed field means changing the 172.
        b.field(name + ".triangles", u32(172 + 8 * v.points.size()));
        b.field(name + ".point_count", u32(v.points.size()));
        for (const auto &p : v.points)
            b.values(p);
        for (size_t t = 0; t < v.triangles.size(); ++t) {
            b.value(v.triangles[t].area);
            b.field(name + at(".triangle", t) + ".a", v.triangles[t].a);
            b.value(v.triangles[t].b);
            b.value(v.triangles[t].c);
        }
    }
    b.header("volume_unit_count", level.volume_units.size());
    b.start("volume_units");
    const size_t volume_unit_table = b.size();
    for (size_t i = 0; i < level.volume_units.size(); ++i) {
        b.field(at("volume_unit", i) + ".offset", 0);
        b.field(at("volume_unit", i) + ".size", u32(level.volume_units[i].size()));
    }
    for (size_t i = 0; i < level.volume_units.size(); ++i) {
        b.align(4);
        // Empty blobs get an offset too, with size 0 beside it; entries are 8 bytes, so the offset
        // of volume unit 3 is at table + 24.
        b.set(volume_unit_table + 8 * i, u32(b.size()));
        b.bytes(level.volume_units[i]);
    }

    // Lists are gathered in record order, since a row is matched to its item by index alone. They
    // are pointers into level, so no id array is copied.
    std::vector<const std::vector<u32> *> lists;
    for (const LevelUnitDesc &u : level.units)
        lists.push_back(&u.object_sets);
    object_set_table(b, "unit_object_sets", lists);
    lists.clear();
    for (const LevelParticleEffectDesc &e : level.particle_effects)
        lists.push_back(&e.object_sets);
    object_set_table(b, "particle_effect_object_sets", lists);
    lists.clear();
    for (const LevelTriggerDesc &t : level.triggers)
        lists.push_back(&t.object_sets);
    object_set_table(b, "trigger_object_sets", lists);
    lists.clear();
    for (const LevelSoundScapeItemDesc &item : level.sound_scape_items)
        lists.push_back(&item.object_sets);
    object_set_table(b, "sound_object_sets", lists);

    b.header("nested_level_count", level.nested_levels.size());
    b.start("nested_levels", 8);
    for (const LevelNestedLevelDesc &n : level.nested_levels) {
        b.value(n.id);
        b.value(n.resource);
        placed(b, n.position, n.rotation, n.scale);
    }
    if (!level.scatter.empty()) {
        b.start("scatter");
        b.bytes(level.scatter);
    }
    // The flag alone writes a section with count 0, which differs from no section at all.
    if (level.sound_scape || !level.sound_scape_items.empty()) {
        b.start("sound_scape");
        b.field("sound_scape.count", u32(level.sound_scape_items.size()));
        for (size_t i = 0; i < level.sound_scape_items.size(); ++i) {
            const LevelSoundScapeItemDesc &item = level.sound_scape_items[i];
            b.value(item.event);
            b.values(item.pose);
            b.field(at("sound_scape", i) + ".shape", item.shape);
            b.values(item.size);
            b.value(item.range);
            b.value(item.positioning);
            b.value(item.min_distance);
            b.value(item.max_distance);
            b.value(item.min_wait);
            b.value(item.max_wait);
        }
    }
    if (!level.entities.empty()) {
        b.start("entities");
        b.bytes(level.entities);
    }
    if (level.stories || !level.story_list.empty()) {
        b.start("stories");
        const size_t table = b.size();
        b.value(u32(level.story_list.size()));
        for (size_t k = 0; k < level.story_list.size(); ++k) {
            b.value(level.story_list[k].name);
            b.field(at("story_table", k) + ".offset", 0);
        }
        // Story offsets count from here, the end of the table, not from the section or the file.
        // The first story therefore gets offset 0, so 0 does not mean absent.
        const size_t base = b.size();
        for (size_t k = 0; k < level.story_list.size(); ++k) {
            b.align(4);
            b.set(table + 8 + 8 * k, u32(b.size() - base));
            write_story(b, k, level.story_list[k]);
        }
    }
    b.start("material_overrides");
    b.value(u32(level.material_overrides.size()));
    for (size_t i = 0; i < level.material_overrides.size(); ++i) {
        const LevelMaterialOverrideDesc &m = level.material_overrides[i];
        b.field(at("material_override", i) + ".unit_index", m.unit_index);
        b.field(at("material_override", i) + ".slot_count", u32(m.slots.size()));
        for (const LevelMaterialSlotDesc &slot : m.slots) {
            b.value(slot.slot);
            b.value(slot.material); // unaligned, at slot-record offset 4
        }
    }

    b.header("object_set_count", level.object_sets.size());
    b.start("object_set_names");
    const size_t name_table = b.size();
    for (size_t i = 0; i < level.object_sets.size(); ++i)
        b.field(at("object_set_name", i), 0);
    for (size_t i = 0; i < level.object_sets.size(); ++i) {
        // Names are packed as zero-terminated text with no alignment: after a 5-letter name at
        // 400, the next starts at 406.
        b.set(name_table + 4 * i, u32(b.size()));
        b.bytes(std::vector<u8>(level.object_sets[i].begin(), level.object_sets[i].end()));
        b.value(u8(0));
    }
    return written;
}

// Returns the first entry with that name, as a byte offset into the file. A name that was not
// written aborts, which includes fields inside sections the description left out.
size_t level_offset(const LevelWritten &written, const std::string &name)
{
    for (const auto &entry : written.fields)
        if (entry.first == name)
            return entry.second;
    std::fprintf(stderr, "level_writer: no field \"%s\" was written\n", name.c_str());
    std::abort();
}

// Replaces that word and touches nothing else, so a raised count leaves the data behind it as it
// was.
void corrupt_level_u32(LevelWritten &written, const std::string &name, u32 value)
{
    std::memcpy(written.bytes.data() + level_offset(written, name), &value, 4);
}

const std::vector<std::string> &level_header_field_names() { return HEADER_FIELDS; }

} // namespace ironfern::test
