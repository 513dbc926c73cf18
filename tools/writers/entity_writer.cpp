/*
 * Serialises entity resources and the per-instance data of their components into byte vectors. The
 * free functions and PropertyBlockWriter each produce one piece of component data, which the
 * caller passes to Component::data in the order of its instance() calls. EntityWriter::bytes then
 * joins entities and components into the resource. Most records are zero-filled first and patched
 * at fixed offsets, so a field that is not set reads as 0.
 */
#include "writers/entity_writer.h"

#include <cstring>

namespace ironfern::test {

namespace {

void put(std::vector<u8> &out, u32 v)
{
    const u8 b[4] = {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)};
    out.insert(out.end(), b, b + 4);
}

// Overwrites bytes that already exist: out must hold at least at + 4 of them.
void put_at(std::vector<u8> &out, size_t at, u32 v)
{
    for (u32 i = 0; i < 4; ++i)
        out[at + i] = u8(v >> (8 * i));
}

u32 bits_of(f32 f)
{
    u32 v;
    std::memcpy(&v, &f, 4);
    return v;
}

} // namespace

// Booleans and numbers fit in the property's word and carry no payload. Text and float lists leave
// the word 0 here, and bytes() fills it in once the payload has a place.
PropertyBlockWriter &PropertyBlockWriter::boolean(u32 key, bool value)
{
    m_properties.push_back({key, 1, value ? 1u : 0u, {}});
    return *this;
}

PropertyBlockWriter &PropertyBlockWriter::number(u32 key, f32 value)
{
    m_properties.push_back({key, 2, bits_of(value), {}});
    return *this;
}

PropertyBlockWriter &PropertyBlockWriter::text(u32 key, const std::string &value)
{
    std::vector<u8> payload(value.begin(), value.end());
    // The NUL counts as payload, so even an empty text takes up heap space.
    payload.push_back(0);
    m_properties.push_back({key, 3, 0, payload});
    return *this;
}

PropertyBlockWriter &PropertyBlockWriter::floats(u32 key, const std::vector<f32> &values)
{
    std::vector<u8> payload;
    for (f32 f : values)
        put(payload, bits_of(f));
    m_properties.push_back({key, 4, 0, payload});
    return *this;
}

// Lays out a 16-byte header, all keys, all {type, word} pairs, and payloads from the end
// backwards. For the text "abc" and then two floats, front is 16 + 24 = 40 and heap is 4 + 8 = 12,
// so the size is 52, with the text at 48 and the floats at 40. A size given by the caller must be
// at least front + heap; any surplus stays as zeros between the pairs and the payloads.
std::vector<u8> PropertyBlockWriter::bytes(u32 size) const
{
    const u32 count = u32(m_properties.size());
    const u32 front = 16 + 12 * count;
    u32 heap = 0;
    // Each payload is rounded up to 4 bytes, exactly as in the placing loop below, which keeps the
    // heap total and the offsets in step.
    for (const Property &p : m_properties)
        heap += (u32(p.payload.size()) + 3) & ~3u;
    if (size == 0)
        size = front + heap;
    std::vector<u8> out(size, 0);
    put_at(out, 0, size);
    put_at(out, 4, count);
    put_at(out, 8, heap);
    put_at(out, 12, front);
    u32 used = 0;
    for (u32 i = 0; i < count; ++i) {
        const Property &p = m_properties[i];
        put_at(out, 16 + 4 * i, p.key);
        u32 word = p.word;
        if (p.type == 3 || p.type == 4) {
            const u32 reserved = (u32(p.payload.size()) + 3) & ~3u;
            used += reserved;
            const u32 offset = size - used;
            std::memcpy(out.data() + offset, p.payload.data(), p.payload.size());
            // The low 16 bits hold the offset and the high 16 the size, so both must stay below
            // 65,536. Text records its rounded size: "abcd" has 5 bytes with its NUL and is
            // recorded as 8.
            word = offset | ((p.type == 3 ? reserved : u32(p.payload.size())) << 16);
        }
        put_at(out, 16 + 4 * count + 8 * i, p.type);
        put_at(out, 16 + 4 * count + 8 * i + 4, word);
    }
    return out;
}

std::vector<u8> data_instance(const std::vector<u32> &tags, const std::vector<u8> &block)
{
    std::vector<u8> out;
    put(out, u32(tags.size()));
    for (u32 t : tags)
        put(out, t);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

std::vector<u8> mesh_instance(u64 scene, u32 mesh, u32 flags, const std::vector<f32> &bounds, u32 node_name,
                              const std::vector<MeshMaterialDesc> &materials)
{
    // The fixed part is 56 bytes with the material count in its last word; each material then adds
    // 16, the last four of them zero.
    std::vector<u8> out(56, 0);
    std::memcpy(out.data(), &scene, 8);
    std::memcpy(out.data() + 8, &mesh, 4);
    std::memcpy(out.data() + 12, &flags, 4);
    // Empty bounds: the geometry's own volume is kept.
    out[16] = bounds.empty() ? 0 : 1;
    // Up to seven floats fill bytes 20 to 47. A shorter list leaves the rest zero although the
    // has-bounds byte is 1.
    for (size_t k = 0; k < bounds.size() && k < 7; ++k)
        std::memcpy(out.data() + 20 + 4 * k, &bounds[k], 4);
    std::memcpy(out.data() + 48, &node_name, 4);
    put_at(out, 52, u32(materials.size()));
    for (const MeshMaterialDesc &m : materials) {
        const size_t at = out.size();
        out.resize(at + 16, 0);
        std::memcpy(out.data() + at, &m.material, 8);
        std::memcpy(out.data() + at + 8, &m.slot, 4);
    }
    return out;
}

namespace {

// Fills bytes 12 to 71 counted from at. Actor entries and shape entries both have three words
// ahead of the pose, so one function serves both.
void put_actor_pose(std::vector<u8> &out, size_t at, const ActorPoseDesc &pose)
{
    std::memcpy(out.data() + at + 12, pose.rotation, 36);
    std::memcpy(out.data() + at + 48, pose.position, 12);
    std::memcpy(out.data() + at + 60, pose.scale, 12);
}

} // namespace

std::vector<u8> actor_instance(u32 actor_template, f32 mass, const ActorPoseDesc &pose, u32 node_name,
                               const std::vector<ActorShapeDesc> &shapes)
{
    std::vector<u8> out(84, 0);
    put_at(out, 4, actor_template);
    std::memcpy(out.data() + 8, &mass, 4);
    put_actor_pose(out, 0, pose);
    put_at(out, 76, node_name);
    put_at(out, 80, u32(shapes.size()));
    for (const ActorShapeDesc &shape : shapes) {
        // Kept as an index rather than a pointer, because the resize may move the buffer.
        const size_t at = out.size();
        out.resize(at + 96, 0);
        put_at(out, at, shape.kind);
        put_at(out, at + 4, shape.material);
        put_at(out, at + 8, shape.shape_template);
        put_actor_pose(out, at, shape.pose);
        // The 16 bytes at 80 have two readings, chosen by kind. Kinds 3 and 4 store the scene name
        // and the mesh id and ignore floats; other kinds store up to four floats and ignore scene
        // and mesh_id.
        if (shape.kind == 3 || shape.kind == 4) {
            std::memcpy(out.data() + at + 80, &shape.scene, 8);
            put_at(out, at + 88, shape.mesh_id);
        } else {
            for (size_t k = 0; k < shape.floats.size() && k < 4; ++k)
                std::memcpy(out.data() + at + 80 + 4 * k, &shape.floats[k], 4);
        }
    }
    return out;
}

std::vector<u8> animation_blender_instance(u64 bones)
{
    std::vector<u8> out(8);
    std::memcpy(out.data(), &bones, 8);
    return out;
}

std::vector<u8> animation_state_machine_instance(u64 state_machine, u64 bones)
{
    std::vector<u8> out(16);
    std::memcpy(out.data(), &state_machine, 8);
    std::memcpy(out.data() + 8, &bones, 8);
    return out;
}

// A name of 32 bytes or more fills the whole record and leaves no NUL at its end.
std::vector<u8> debug_name_record(const std::string &name)
{
    std::vector<u8> out(32, 0);
    std::memcpy(out.data(), name.data(), name.size() < 32 ? name.size() : 32);
    return out;
}

std::vector<u8> script_record(const std::string &module)
{
    // Leaves room for at least one NUL: "ab" takes 4 bytes, while "abc" takes 8, since a length +
    // 1 that is already a multiple of 4 still gains a full word.
    std::vector<u8> out((module.size() + 1) / 4 * 4 + 4, 0);
    std::memcpy(out.data(), module.data(), module.size());
    return out;
}

std::vector<u8> flow_record(u64 flow_name)
{
    std::vector<u8> out(8);
    std::memcpy(out.data(), &flow_name, 8);
    return out;
}

std::vector<u8> transform_record(const f32 (&pose)[16], u32 parent_node)
{
    std::vector<u8> out(68, 0);
    std::memcpy(out.data(), pose, 64);
    std::memcpy(out.data() + 64, &parent_node, 4);
    return out;
}

// The order is a 16-byte header, the keys, the path offsets, the paths as {length, segments}, then
// the values as {type, value}. With one float property whose path has two segments, the path
// starts at 24, the values at 36, and the record is 44 bytes long.
std::vector<u8> unit_record(u64 unit_resource, const std::vector<UnitPropertyDesc> &properties)
{
    const u32 c = u32(properties.size());
    std::vector<u8> out(16 + 8 * size_t(c), 0);
    // Hides the file's put within this function: this one overwrites at an offset, and append adds
    // at the end.
    auto put = [&out](size_t at, u32 v) { std::memcpy(out.data() + at, &v, 4); };
    auto append = [&out](u32 v) {
        const size_t at = out.size();
        out.resize(at + 4);
        std::memcpy(out.data() + at, &v, 4);
    };
    for (u32 p = 0; p < c; ++p) {
        put(16 + 4 * size_t(p), properties[p].key);
        // The offset has to be read before the path is appended, while out.size() is still where
        // the path will start.
        put(16 + 4 * size_t(c) + 4 * p, u32(out.size()));
        append(u32(properties[p].path.size()));
        for (u32 segment : properties[p].path)
            append(segment);
    }
    const u16 value_offset = u16(out.size());
    for (const UnitPropertyDesc &property : properties) {
        append(property.type);
        if (property.type == 3) {
            // The length counts the text alone, and no padding follows, so values after a text can
            // start at any byte offset.
            append(u32(property.text.size()));
            out.insert(out.end(), property.text.begin(), property.text.end());
        } else if (property.type == 4) {
            append(u32(property.floats.size()));
            for (f32 f : property.floats) {
                u32 bits;
                std::memcpy(&bits, &f, 4);
                append(bits);
            }
        } else if (property.type == 1) {
            append(!property.floats.empty() && property.floats[0] != 0.0f ? 1u : 0u);
        } else {
            // Takes type 2 and any type not handled above: the first float's bits, or 0 when there
            // is none.
            u32 bits = 0;
            if (!property.floats.empty())
                std::memcpy(&bits, &property.floats[0], 4);
            append(bits);
        }
    }
    // The header comes last because the value offset and the size are known only now. Both are
    // 16-bit, so the record must stay below 65,536 bytes.
    const u16 count = u16(c), size = u16(out.size());
    std::memcpy(out.data(), &count, 2);
    std::memcpy(out.data() + 4, &value_offset, 2);
    std::memcpy(out.data() + 6, &size, 2);
    std::memcpy(out.data() + 8, &unit_resource, 8);
    return out;
}

// The three lists grow together, so position i in each belongs to the same instance. bytes()
// relies on this, as it writes only one count for all three.
EntityWriter::Component &EntityWriter::Component::instance(u32 entity_index, u64 guid, u32 id)
{
    m_entities.push_back(entity_index);
    m_guids.push_back(guid);
    m_ids.push_back(id);
    return *this;
}

EntityWriter::Component &EntityWriter::Component::data(const std::vector<u8> &bytes)
{
    m_data.insert(m_data.end(), bytes.begin(), bytes.end());
    return *this;
}

// The index is the entity's position in the parent list, so children can be given it as their
// parent. The parent value is stored unchecked.
u32 EntityWriter::entity(u32 parent)
{
    m_parents.push_back(parent);
    return u32(m_parents.size() - 1);
}

EntityWriter::Component &EntityWriter::component(u32 type)
{
    // Adding an element may move the vector's storage, which is why earlier references stop being
    // valid.
    m_components.emplace_back();
    m_components.back().m_type = type;
    return m_components.back();
}

// Writes 24 zero bytes, the two counts, the parents and then the component records. A record holds
// type, size, instance count, the entity indices, the guids with the low word first, the ids and
// the data.
std::vector<u8> EntityWriter::bytes() const
{
    std::vector<u8> out(24, 0);
    put(out, u32(m_parents.size()));
    put(out, u32(m_components.size()));
    for (u32 p : m_parents)
        put(out, p);
    for (const Component &c : m_components) {
        const size_t start = out.size();
        put(out, c.m_type);
        // Holds the place of the record's size until its end is known.
        put(out, 0);
        put(out, u32(c.m_entities.size()));
        for (u32 e : c.m_entities)
            put(out, e);
        for (u64 g : c.m_guids) {
            put(out, u32(g));
            put(out, u32(g >> 32));
        }
        for (u32 id : c.m_ids)
            put(out, id);
        out.insert(out.end(), c.m_data.begin(), c.m_data.end());
        // Records stay 4-byte aligned for the next one.
        while ((out.size() - start) % 4)
            out.push_back(0);
        // The size covers the whole record, with its three leading words and the padding: one
        // instance with 5 data bytes is 12 + 16 + 5 = 33, padded to 36.
        put_at(out, start + 4, u32(out.size() - start));
    }
    return out;
}

} // namespace ironfern::test
