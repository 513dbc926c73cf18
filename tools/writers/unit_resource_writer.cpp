/*
 * Serialises a unit description into one packed byte stream while keeping a side index of names
 * and byte offsets. The write functions share a small stream wrapper that appends values and logs
 * the position of counts and chosen fields just before writing them. Because the format has no
 * padding and no section table, the order of the calls is the format: moving one line shifts
 * everything behind it. The index later lets a caller find a u32 by name and overwrite it in
 * place. Two further helpers build standalone blocks with internal offsets, which can be embedded
 * as byte sections.
 */
#include "writers/unit_resource_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ironfern::test {

namespace {

// Holds no position of its own: offsets come from the current size of the target's byte vector.
// Several streams can therefore be opened one after another on the same UnitWritten and simply
// continue it. The target is held by reference and must outlive the stream.
class UnitStream {
public:
    explicit UnitStream(UnitWritten &out) : m_out(out) {}

    // Copies the object's memory as it lies, in the host's byte order. Pass scalars here, since a
    // struct would bring its padding bytes into the stream.
    template <class T> void value(const T &v)
    {
        const u8 *p = reinterpret_cast<const u8 *>(&v);
        m_out.bytes.insert(m_out.bytes.end(), p, p + sizeof(T));
    }
    void u8_(u8 v) { value(v); }
    void u32_(u32 v) { value(v); }
    void u64_(u64 v) { value(v); }
    void f32_(f32 v) { value(v); }
    // The offset is taken before the write, so it names the first of the value's four bytes. Use
    // this instead of u32_ when a test needs to reach the value by name.
    void field(const std::string &name, u32 v)
    {
        m_out.fields.emplace_back(name, m_out.bytes.size());
        u32_(v);
    }
    void count(const std::string &name, size_t n)
    {
        m_out.counts.emplace_back(name, m_out.bytes.size());
        u32_(u32(n));
    }
    // Writes no count, so the array's length N is part of the format: resizing such an array in a
    // description struct changes the stream layout.
    template <class T, size_t N> void values(const std::array<T, N> &a)
    {
        for (const T &v : a)
            value(v);
    }
    // The name is recorded for the length word, not for the data. Corrupting
    // "geometry[0].vertex_data" thus changes the stated length and leaves the bytes alone.
    void bytes(const std::string &name, const std::vector<u8> &b)
    {
        count(name, b.size());
        m_out.bytes.insert(m_out.bytes.end(), b.begin(), b.end());
    }
    void u32_list(const std::string &name, const std::vector<u32> &list)
    {
        count(name, list.size());
        for (u32 v : list)
            u32_(v);
    }
    void pairs(const std::string &name, const std::vector<std::pair<u32, u32>> &list)
    {
        count(name, list.size());
        for (const auto &p : list) {
            u32_(p.first);
            u32_(p.second);
        }
    }
    // The length prefix is the sole end mark; no terminating zero is written.
    void string(const std::string &name, const std::string &s)
    {
        count(name, s.size());
        m_out.bytes.insert(m_out.bytes.end(), s.begin(), s.end());
    }

private:
    UnitWritten &m_out;
};

// Builds the index part of a record name: at("mesh", 2) gives "mesh[2]". Nested records pass a
// leading dot, so "geometry[0]" + at(".channel", 1) gives "geometry[0].channel[1]". Tests look
// these strings up literally, so changing one breaks its lookups.
std::string at(const char *what, size_t i) { return std::string(what) + "[" + std::to_string(i) + "]"; }

void write_geometry(UnitStream &s, const std::string &n, const UnitGeometryDesc &g)
{
    s.bytes(n + ".vertex_data", g.vertex_data);
    s.u32_(g.vertex_update_mode);
    s.u32_(g.vertex_data_source);
    // Count and stride are written as given and not compared with the vertex data's size, so a
    // description may disagree with itself on purpose.
    s.field(n + ".vertex_count", g.vertex_count);
    s.field(n + ".stride", g.stride);
    s.count(n + ".channels", g.channels.size());
    for (size_t i = 0; i < g.channels.size(); ++i) {
        const UnitChannelDesc &c = g.channels[i];
        s.field(n + at(".channel", i) + ".semantic", c.semantic);
        s.field(n + at(".channel", i) + ".type", c.type);
        s.u32_(c.semantic_index);
        s.u32_(c.stream);
        // A single byte ends each channel, making the record 17 bytes long; whatever follows is
        // generally not 4-byte aligned.
        s.u8_(c.per_instance);
    }
    s.u32_(g.index_update_mode);
    s.u32_(g.index_data_source);
    s.field(n + ".index_format", g.index_format);
    s.field(n + ".index_count", g.index_count);
    s.bytes(n + ".index_data", g.index_data);
    s.count(n + ".batches", g.batches.size());
    for (size_t i = 0; i < g.batches.size(); ++i) {
        s.field(n + at(".batch", i) + ".material_slot", g.batches[i].material_slot);
        s.u32_(g.batches[i].first_triangle);
        s.field(n + at(".batch", i) + ".triangle_count", g.batches[i].triangle_count);
        s.field(n + at(".batch", i) + ".bone_set", g.batches[i].bone_set);
    }
    s.values(g.bounding_volume);
    s.u32_list(n + ".material_slots", g.material_slots);
}

void write_shape(UnitStream &s, const std::string &n, const UnitShapeDesc &shape)
{
    s.field(n + ".type", shape.type);
    s.u32_(shape.material);
    s.u32_(shape.shape_template);
    s.values(shape.local_pose);
    s.bytes(n + ".cooked_data", shape.cooked_data);
    s.u32_(shape.shape_value);
    // The number of geometry words depends on the type: one for 0, three for 1, two for 2, five
    // for 5 and none for any other value. Type 5 adds a flag byte, 21 bytes in total. A new type
    // with parameters needs a case here, or its words are silently left out.
    const u32 words = shape.type == 0 ? 1 : shape.type == 1 ? 3 : shape.type == 2 ? 2 : shape.type == 5 ? 5 : 0;
    for (u32 i = 0; i < words; ++i)
        s.u32_(shape.geometry[i]);
    if (shape.type == 5)
        s.u8_(shape.geometry_flag);
}

void write_vehicle(UnitStream &s, const std::string &n, const UnitVehicleDesc &v)
{
    // Flag bytes sit between runs of words, so the later words lose their alignment. The fixed
    // arrays carry no count; just the pair lists, the plain lists and the parts do.
    s.u8_(v.flag);
    s.values(v.header);
    s.u32_(v.a_word);
    s.pairs(n + ".a_pairs", v.a_pairs);
    s.values(v.a_block);
    s.values(v.a_tail_words);
    s.u8_(v.a_tail_flag);
    s.values(v.a_tail);
    s.values(v.b);
    s.values(v.c);
    s.u8_(v.second_flag);
    s.values(v.words_1);
    s.u32_list(n + ".list", v.list);
    s.values(v.words_2);
    s.values(v.d);
    s.values(v.e);
    s.pairs(n + ".pairs", v.pairs);
    s.u8_(v.f_flag);
    s.values(v.f);
    s.count(n + ".parts", v.parts.size());
    for (size_t i = 0; i < v.parts.size(); ++i) {
        const UnitVehiclePartDesc &p = v.parts[i];
        const std::string pn = n + at(".part", i);
        s.u32_(p.first);
        s.pairs(pn + ".pairs", p.pairs);
        s.values(p.words);
        s.u8_(p.flag);
        s.values(p.after_flag);
        s.values(p.block);
        s.u32_list(pn + ".list", p.list);
        s.values(p.tail);
    }
}

void write_skin(UnitStream &s, const std::string &n, const UnitSkinDesc &skin)
{
    // Offsets and nodes have separate counts and are not required to match, so a skin with
    // differing lengths can be written.
    s.count(n + ".offsets", skin.offsets.size());
    for (const auto &m : skin.offsets)
        s.values(m);
    s.u32_list(n + ".nodes", skin.nodes);
    s.count(n + ".bone_sets", skin.bone_sets.size());
    for (size_t b = 0; b < skin.bone_sets.size(); ++b)
        s.u32_list(n + at(".bone_set", b), skin.bone_sets[b]);
}

// prefix names the records of a graph written inside another record ("" in a unit).
void write_nodes(UnitStream &s, const std::string &prefix, const std::vector<UnitNodeDesc> &nodes)
{
    // One count serves four parallel runs: every local pose, then every world pose, every link,
    // every name. A node is therefore not contiguous in the stream. Two nodes take 4 + 120 + 128 +
    // 8 + 8 = 268 bytes.
    s.count(prefix + "nodes", nodes.size());
    for (const UnitNodeDesc &node : nodes)
        s.values(node.local);
    for (const UnitNodeDesc &node : nodes)
        s.values(node.world);
    // Packs the kind into the low 16 bits and the parent into the high 16: kind 1 with parent 2
    // gives 0x00020001. Corrupting a link replaces both halves at once. Widening to u32 before the
    // shift keeps a large parent out of a signed int's sign bit.
    for (size_t i = 0; i < nodes.size(); ++i)
        s.field(prefix + at("node", i) + ".link", u32(nodes[i].link_kind) | u32(nodes[i].parent) << 16);
    for (const UnitNodeDesc &node : nodes)
        s.u32_(node.name);
}

} // namespace

UnitGeometryDesc make_triangle_geometry(u32 vertex_count, const std::vector<u16> &indices, u32 slot_count)
{
    UnitGeometryDesc g;
    g.vertex_count = vertex_count;
    // 24 bytes are the six floats written per vertex below, three for each of the two channels;
    // the three places must change together.
    g.stride = 24;
    g.channels = {{0, 2, 0, 0, 0}, {1, 2, 0, 0, 0}};
    for (u32 v = 0; v < vertex_count; ++v) {
        // Vertices zigzag along x so that neighbouring triples are not collinear: vertex 3 lies at
        // (3, 1, 0), with the normal (0, 0, 1).
        const f32 values[6] = {f32(v), f32(v % 2), 0.0f, 0.0f, 0.0f, 1.0f};
        const u8 *p = reinterpret_cast<const u8 *>(values);
        g.vertex_data.insert(g.vertex_data.end(), p, p + sizeof values);
    }
    g.index_count = u32(indices.size());
    // Stores the low byte first whatever the host's order: 0x0102 becomes 02 01. Indices are not
    // checked against vertex_count.
    for (u16 i : indices) {
        g.index_data.push_back(u8(i));
        g.index_data.push_back(u8(i >> 8));
    }
    // One batch covers the whole list. The division rounds down, so seven indices give two
    // triangles while index_count stays 7.
    g.batches = {{0, 0, u32(indices.size() / 3), 0}};
    for (u32 i = 0; i < slot_count; ++i)
        g.material_slots.push_back(0x100 + i);
    // With three vertices the positions lie between (0, 0, 0) and (3, 1, 0), the first six values
    // here; x really ends at 2, so the volume is slightly loose.
    g.bounding_volume = {0, 0, 0, f32(vertex_count), 1, 0, f32(vertex_count)};
    return g;
}

// Recorded offsets count from the start of out.bytes, including anything the caller put there
// before, so they stay valid as long as nothing is inserted in front.
void append_unit_geometry(UnitWritten &out, const std::string &name, const UnitGeometryDesc &geometry)
{
    UnitStream s(out);
    write_geometry(s, name, geometry);
}

void append_unit_skin(UnitWritten &out, const std::string &name, const UnitSkinDesc &skin)
{
    UnitStream s(out);
    write_skin(s, name, skin);
}

void append_unit_scene_graph(UnitWritten &out, const std::string &prefix, const std::vector<UnitNodeDesc> &nodes)
{
    UnitStream s(out);
    write_nodes(s, prefix, nodes);
}

// Sections follow each other without padding, and an empty list still writes its zero count.
// References between sections, such as a mesh's node or geometry, are not validated, which lets a
// test describe a broken unit directly.
UnitWritten write_unit_resource(const UnitResourceDesc &u)
{
    UnitWritten out;
    UnitStream s(out);
    s.u32_(u.leading_word);
    s.count("geometries", u.geometries.size());
    for (size_t i = 0; i < u.geometries.size(); ++i)
        write_geometry(s, at("geometry", i), u.geometries[i]);
    s.count("skins", u.skins.size());
    for (size_t i = 0; i < u.skins.size(); ++i)
        write_skin(s, at("skin", i), u.skins[i]);
    s.bytes("simple_animation_data", u.simple_animation_data);
    s.count("simple_animation_groups", u.simple_animation_groups.size());
    for (size_t i = 0; i < u.simple_animation_groups.size(); ++i) {
        s.u32_(u.simple_animation_groups[i].name);
        s.u32_list(at("simple_animation_group", i), u.simple_animation_groups[i].list);
    }
    // The empty prefix makes the names "nodes" and "node[i].link".
    write_nodes(s, "", u.nodes);
    s.count("meshes", u.meshes.size());
    for (size_t i = 0; i < u.meshes.size(); ++i) {
        const UnitMeshDesc &m = u.meshes[i];
        s.u32_(m.name);
        s.field(at("mesh", i) + ".node", m.node);
        s.field(at("mesh", i) + ".geometry", m.geometry);
        s.field(at("mesh", i) + ".skin", m.skin);
        s.u32_(m.culling_flags);
        s.values(m.bounding_volume);
    }
    s.count("actors", u.actors.size());
    for (size_t i = 0; i < u.actors.size(); ++i) {
        const UnitActorDesc &a = u.actors[i];
        s.u32_(a.name);
        s.u32_(a.actor_template);
        s.field(at("actor", i) + ".node", a.node);
        s.f32_(a.settings_override);
        s.count(at("actor", i) + ".shapes", a.shapes.size());
        for (size_t k = 0; k < a.shapes.size(); ++k)
            write_shape(s, at("actor", i) + at(".shape", k), a.shapes[k]);
        s.values(a.values);
        s.u8_(a.enabled);
    }
    s.count("cameras", u.cameras.size());
    for (size_t i = 0; i < u.cameras.size(); ++i) {
        const UnitCameraDesc &c = u.cameras[i];
        s.u32_(c.name);
        s.field(at("camera", i) + ".node", c.node);
        s.f32_(c.near_range);
        s.f32_(c.far_range);
        s.field(at("camera", i) + ".mode", c.mode);
        s.u32_(c.projection_type);
        // The description keeps the kinds in their own array, but the stream interleaves them:
        // seven floats, then that eye's kind. Eye 1 takes eyes[7] to eyes[13] followed by
        // eye_kinds[1].
        for (u32 eye = 0; eye < 2; ++eye) {
            for (u32 k = 0; k < 7; ++k)
                s.f32_(c.eyes[eye * 7 + k]);
            s.u32_(c.eye_kinds[eye]);
        }
    }
    s.count("lights", u.lights.size());
    for (size_t i = 0; i < u.lights.size(); ++i) {
        const UnitLightDesc &l = u.lights[i];
        s.u32_(l.name);
        s.field(at("light", i) + ".node", l.node);
        s.values(l.values);
        s.field(at("light", i) + ".type", l.type);
        s.u32_(l.flags);
        s.u64_(l.material);
    }
    s.count("lod_objects", u.lod_objects.size());
    for (size_t i = 0; i < u.lod_objects.size(); ++i) {
        const UnitLODDesc &l = u.lod_objects[i];
        s.u32_(l.name);
        s.field(at("lod", i) + ".node", l.node);
        s.count(at("lod", i) + ".steps", l.steps.size());
        for (size_t k = 0; k < l.steps.size(); ++k) {
            s.f32_(l.steps[k].upper);
            s.f32_(l.steps[k].lower);
            s.u32_list(at("lod", i) + at(".step", k) + ".meshes", l.steps[k].meshes);
        }
        s.values(l.bounding_volume);
        s.u32_(l.culling_flags);
    }
    s.count("terrains", u.terrains.size());
    for (size_t i = 0; i < u.terrains.size(); ++i) {
        const UnitTerrainDesc &t = u.terrains[i];
        const std::string n = at("terrain", i);
        s.u32_(t.name);
        s.u32_(t.second_word);
        s.values(t.bounding_volume);
        s.u32_(t.third_word);
        s.count(n + ".patches", t.patches.size());
        for (const auto &p : t.patches)
            s.values(p);
        s.u32_(t.fourth_word);
        s.count(n + ".layers", t.layers.size());
        for (size_t l = 0; l < t.layers.size(); ++l) {
            const UnitTerrainLayerDesc &layer = t.layers[l];
            s.u64_(layer.name);
            s.u32_(layer.word);
            s.u32_(layer.kind);
            // Each channel owns 14 consecutive values: two words, then four triples. For the last
            // triple, e = 3, the indices are 11, 12 and 13. Just the first value of a triple keeps
            // its 64 bits; the others are cut to 32, so larger numbers lose their upper half. A
            // channel takes 8 + 4 * 16 = 72 bytes.
            for (u32 c = 0; c < 4; ++c) {
                const u64 *v = layer.channel_values.data() + c * 14;
                s.u32_(u32(v[0]));
                s.u32_(u32(v[1]));
                for (u32 e = 0; e < 4; ++e) {
                    s.u64_(v[2 + e * 3]);
                    s.u32_(u32(v[3 + e * 3]));
                    s.u32_(u32(v[4 + e * 3]));
                }
            }
            s.count(n + at(".layer", l) + ".records", layer.records.size());
            for (const auto &r : layer.records)
                s.values(r);
        }
        s.bytes(n + ".data", t.data);
    }
    s.count("joints", u.joints.size());
    for (const UnitJointDesc &j : u.joints) {
        s.u32_(j.name);
        s.u32_(j.first_actor);
        s.u32_(j.second_actor);
        s.values(j.values);
        s.u32_(j.kind);
        // Joints vary in size: 120 bytes for kind 0 and 116 for the rest, so a joint's position
        // depends on the kinds before it.
        if (j.kind == 0)
            s.u32_(j.extra);
    }
    s.count("movers", u.movers.size());
    for (const UnitMoverDesc &m : u.movers) {
        s.u32_(m.name);
        s.values(m.settings);
    }
    s.count("named_string_pairs", u.named_string_pairs.size());
    for (size_t i = 0; i < u.named_string_pairs.size(); ++i) {
        s.u32_(u.named_string_pairs[i].name);
        s.string(at("named_string_pair", i) + ".first", u.named_string_pairs[i].first);
        s.string(at("named_string_pair", i) + ".second", u.named_string_pairs[i].second);
    }
    // Written as given and not derived from bones_resource, which goes out as the very last value;
    // the caller keeps the two consistent.
    s.u8_(u.has_bones);
    s.string("state_machine", u.state_machine);
    s.bytes("script_data", u.script_data);
    s.count("visibility_groups", u.visibility_groups.size());
    for (size_t i = 0; i < u.visibility_groups.size(); ++i) {
        s.u32_(u.visibility_groups[i].name);
        s.u32_list(at("visibility_group", i), u.visibility_groups[i].list);
    }
    // These blocks are copied whole behind their lengths. Offsets inside a geometry data table or
    // physics blob count from the block's own start, so embedding needs no adjustment. The stream
    // does not align the blocks, so the physics regions' 16-byte boundaries hold relative to the
    // blob alone.
    s.bytes("flow_data", u.flow_data);
    s.bytes("flow_resource", u.flow_resource);
    s.bytes("geometry_data_table", u.geometry_data_table);
    s.bytes("discarded_physics_block", u.discarded_physics_block);
    s.bytes("physics_data", u.physics_data);
    s.u64_(u.default_material);
    s.count("material_slots", u.material_slots.size());
    // A slot is 12 bytes, the u64 following the u32 directly, so writing the struct in one piece
    // would add padding.
    for (const UnitMaterialSlotDesc &slot : u.material_slots) {
        s.u32_(slot.slot_name);
        s.u64_(slot.material);
    }
    s.bytes("cloth_data", u.cloth_data);
    s.count("vehicles", u.vehicles.size());
    for (size_t i = 0; i < u.vehicles.size(); ++i)
        write_vehicle(s, at("vehicle", i), u.vehicles[i]);
    s.u64_(u.bones_resource);
    return out;
}

size_t unit_offset(const UnitWritten &written, const std::string &name)
{
    // Counts are searched before fields and the first match wins. If a name was recorded twice in
    // the same list, for instance by appending two records under one name, the earlier one is
    // found.
    for (const auto &list : {&written.counts, &written.fields})
        for (const auto &entry : *list)
            if (entry.first == name)
                return entry.second;
    std::fprintf(stderr, "unit_resource_writer: no field \"%s\" was written\n", name.c_str());
    std::abort();
}

// Replaces four bytes in place, so the stream keeps its length and all recorded offsets stay
// valid. memcpy is needed because the offset may be unaligned.
void corrupt_u32(UnitWritten &written, const std::string &name, u32 value)
{
    std::memcpy(written.bytes.data() + unit_offset(written, name), &value, 4);
}

std::vector<u8> write_geometry_data_table(const std::vector<std::pair<u32, std::vector<u8>>> &entries)
{
    // Space for the count and all entries is reserved first, so the blocks can be appended behind
    // it and their offsets are final at once. With two entries the first block starts at 20; if it
    // is 10 bytes long, the second starts at 30, without padding.
    std::vector<u8> table(4 + entries.size() * 8);
    const u32 n = u32(entries.size());
    std::memcpy(table.data(), &n, 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        const u32 offset = u32(table.size());
        table.insert(table.end(), entries[i].second.begin(), entries[i].second.end());
        const u32 entry[2] = {entries[i].first, offset};
        // The address is taken after the insert, which may have moved the vector's storage.
        std::memcpy(table.data() + 4 + i * 8, entry, 8);
    }
    return table;
}

std::vector<u8> write_leaf_triangle_tree(u32 item_count)
{
    // The layout is a 12-byte header, one 32-byte node (a 24-byte box and an 8-byte range) and
    // four bytes per item. Three items give 56 bytes, zero items 44.
    std::vector<u8> tree(12 + 32 + item_count * 4);
    // 12 and 44 are the byte positions at which the node and the items are written below, so they
    // must follow any change of those sizes.
    const u32 header[3] = {1, 12, 44};
    std::memcpy(tree.data(), header, 12);
    // The box is fixed and does not depend on any geometry; a test that needs real bounds must
    // overwrite it.
    const f32 box[6] = {0, 0, 0, 1, 1, 1};
    std::memcpy(tree.data() + 12, box, 24);
    const i32 range[2] = {0, i32(item_count)};
    std::memcpy(tree.data() + 36, range, 8);
    for (u32 i = 0; i < item_count; ++i)
        std::memcpy(tree.data() + 44 + i * 4, &i, 4);
    return tree;
}

} // namespace ironfern::test
