/*
 * Ties units in the world to entity instances: it spawns and destroys each instance's unit, drives
 * its scene graph from the entity's transform and applies per-instance property values to its
 * script data. On spawn, packed records are checked, a unit is made for each, and a record with
 * properties is copied so that later property calls can turn a key into a path in the script data.
 * Unit and record pointers sit in parallel arrays indexed by instance, and releasing an instance
 * drops both. Root changes queue the instance in m_moved, which reflect_moved_units writes to the
 * render side and empties.
 */
#include "world/unit_component.h"

#include "entity/entity_manager.h"
#include "entity/transform_component.h"
#include "foundation/log.h"
#include "foundation/property_blob.h"
#include "foundation/temp_allocator.h"
#include "foundation/unaligned_read.h"
#include "render/render_world_proxy.h"
#include "render/state_reflection_stream.h"
#include "world/unit.h"
#include "world/world.h"

#include <cstring>

namespace ironfern {

namespace {
constexpr const char *UNIT_CATEGORY = "UnitComponent";
// In a record's header the property count is at byte 0, the offset of the values at 4, the
// record's whole size at 6 and the unit name at 8. The property keys follow at 16.
constexpr u32 UNIT_RECORD_HEADER = 16;
// These tags are read from spawn records and, except VALUE_FLOATS, also stored in the script data,
// where a float array becomes a nested table instead. Bool and float are cast to and from
// PropertyType, so their numbers must stay equal to that enum's.
enum : u32 { VALUE_BOOL = 1, VALUE_FLOAT = 2, VALUE_STRING = 3, VALUE_FLOATS = 4 };

void on_entity_destroyed(ComponentManager *manager, Entity entity)
{
    manager->destroy_all(entity);
}

// Float-array tables keep their length under this key, beside elements keyed 0, 1, 2 and so on.
// The name is hashed on the first call only.
u32 element_count_key()
{
    static const u32 key = IdString32("__n").id;
    return key;
}
} // namespace

// A copy of one instance record of the spawn data, so that it outlives the entity resource. Every read of it is
// bounded by size.
struct UnitComponent::Record {
    // Counts the copied bytes after this struct, record header included, but not the struct
    // itself.
    u32 size;
    // Brings the struct to 8 bytes, so the copied record behind it keeps the 8-byte alignment of
    // the allocation.
    u32 pad;

    const u8 *bytes() const { return reinterpret_cast<const u8 *>(this + 1); }
    u32 count() const { return read_u16(bytes()); }
    // The property whose key it is, or count() when absent.
    u32 find(u32 key) const
    {
        // The key table needs no bounds check here because spawn refuses a record smaller than its
        // header plus 8 bytes per property. With 3 properties the keys are at 16, 20 and 24, the
        // path offsets at 28, 32 and 36, and the least size is 40.
        for (u32 p = 0; p < count(); ++p)
            if (read_u32(bytes() + UNIT_RECORD_HEADER + 4 * p) == key)
                return p;
        return count();
    }
    // Property p's path: false when it runs past the record or is empty.
    bool path(u32 p, const u8 *&out_segments, u32 &out_n) const
    {
        // Path offsets count from the start of the record and point at a segment count followed by
        // that many 4-byte segment ids. The sums are done in 64 bits so that a huge offset or
        // count cannot wrap round and pass the check.
        const u32 offset = read_u32(bytes() + UNIT_RECORD_HEADER + 4 * count() + 4 * p);
        if (u64(offset) + 4 > size)
            return false;
        out_n = read_u32(bytes() + offset);
        out_segments = bytes() + offset + 4;
        return out_n != 0 && u64(offset) + 4 + 4 * u64(out_n) <= size;
    }
    // Property p's stored value: false when a value up to it runs past the record or has an unknown type.
    bool value(u32 p, u32 &out_type, u32 &out_count, const u8 *&out_data) const
    {
        // Values are packed with varying lengths, so reaching property p means stepping over every
        // one before it. If values start at 40, a bool has its tag at 40 and data at 44; a 5-byte
        // string after it has its tag at 48, length at 52 and text at 56, and the next tag is at
        // 61, hence the unaligned reads.
        u64 at = read_u16(bytes() + 4);
        for (u32 q = 0; q <= p; ++q) {
            if (at + 4 > size)
                return false;
            out_type = read_u32(bytes() + at);
            at += 4;
            u64 length = 4;
            out_count = 1;
            if (out_type == VALUE_STRING || out_type == VALUE_FLOATS) {
                if (at + 4 > size)
                    return false;
                out_count = read_u32(bytes() + at);
                at += 4;
                // A string's count is in bytes and a float array's in elements, so only the latter
                // is multiplied by 4.
                length = out_type == VALUE_STRING ? u64(out_count) : 4 * u64(out_count);
            } else if (out_type != VALUE_BOOL && out_type != VALUE_FLOAT) {
                return false;
            }
            if (at + length > size)
                return false;
            out_data = bytes() + at;
            at += length;
        }
        return true;
    }
};

namespace {
// The table holding the path's last segment, and that segment; false when a table on the way is missing.
bool resolve(const PropertyBlob &blob, const u8 *segments, u32 n, u32 &out_head, u32 &out_key)
{
    u32 head = PropertyBlob::ROOT;
    for (u32 s = 0; s + 1 < n; ++s) {
        head = blob.find_table(head, read_u32(segments + 4 * s));
        if (head == PropertyBlob::END)
            return false;
    }
    out_head = head;
    out_key = read_u32(segments + 4 * (n - 1));
    return true;
}

// Replaces whatever array was there with a fresh table of one record per element plus the count.
// The count goes in as raw u32 bits despite its float tag, and get_property reads it back the same
// way, so the two must change together.
void write_floats(PropertyBlob &blob, u32 head, u32 key, const u8 *floats, u32 count)
{
    const u32 table = blob.reset_u32(head, key);
    if (table == PropertyBlob::END)
        return;
    blob.set(table, element_count_key(), VALUE_FLOAT, 4, &count);
    for (u32 j = 0; j < count; ++j)
        blob.set(table, j, VALUE_FLOAT, 4, floats + 4 * u64(j));
}
} // namespace

UnitComponent::UnitComponent(World &world, RenderWorldProxy &render_world, TransformComponent *transforms,
                             Allocator &backing)
    : TransformFollowerComponent("unit", backing), m_world(&world), m_render_world(&render_world),
      m_transforms(transforms), m_moved(m_allocator)
{
    if (EntityManager *entities = entity_manager())
        m_manager_id = entities->register_component_manager(this);
    set_capacity(INITIAL_CAPACITY);
}

UnitComponent::~UnitComponent()
{
    // Slot 0 is skipped: index 0 stands for no instance, as the transform lookup in set_unit also
    // treats it.
    for (u32 i = 1; i < m_size; ++i)
        release(i);
    m_moved.set_capacity(0);
    if (EntityManager *entities = entity_manager(); entities && m_manager_id)
        entities->unregister_component_manager(m_manager_id);
}

void UnitComponent::on_create(u32 i)
{
    // The slot must be empty before set_unit runs, since that releases whatever the two pointers
    // hold.
    m_units[i] = nullptr;
    m_records[i] = nullptr;
    // Without it the unit of a dead entity would live on until the random sweep happens to meet the instance.
    if (EntityManager *entities = entity_manager(); entities && m_manager_id)
        entities->add_destroy_callback(m_entity[i], m_manager_id, on_entity_destroyed);
}

void UnitComponent::on_destroy(u32 i)
{
    release(i);
}

// Frees what a slot owns and leaves it empty, so a second call does nothing. Each pointer is
// cleared before its target goes, so code reached from the destruction no longer finds it here.
void UnitComponent::release(u32 i)
{
    if (Record *record = m_records[i]) {
        m_records[i] = nullptr;
        m_allocator.deallocate(record);
    }
    if (Unit *unit = m_units[i]) {
        m_units[i] = nullptr;
        m_world->destroy_unit(unit);
    }
}

// Ownership moves with the pointers, so nothing is released. The source is cleared to keep two
// slots from owning the same unit; when both indices are equal, the slot is just emptied.
void UnitComponent::move_instance_data(u32 to, u32 from)
{
    if (to != from) {
        m_units[to] = m_units[from];
        m_records[to] = m_records[from];
    }
    m_units[from] = nullptr;
    m_records[from] = nullptr;
}

void UnitComponent::relocate_instance_data(void *area, u32 capacity, u32 count)
{
    // One area holds both arrays, units first and records right after capacity entries. With a
    // capacity of 8 and 8-byte pointers, records start at byte 64.
    auto *units = static_cast<Unit **>(area);
    auto *records = reinterpret_cast<Record **>(units + capacity);
    if (count) {
        std::memcpy(units, m_units, u64(count) * sizeof(Unit *));
        std::memcpy(records, m_records, u64(count) * sizeof(Record *));
    }
    m_units = units;
    m_records = records;
}

Unit *UnitComponent::set_unit(u32 i, IdString64 name, bool fire_spawned)
{
    if (!instance_in_use(i))
        return nullptr;
    // This drops the old record as well as the old unit, so spawn must attach its record after
    // this call, not before.
    release(i);
    if (name.id == 0)
        return nullptr;
    Unit *unit =
        m_world->spawn_unit(name, IdString64(), Matrix4x4::identity(), 0, nullptr, fire_spawned, IdString64());
    m_units[i] = unit;
    if (!unit)
        return nullptr;
    // The unit is spawned at identity and then placed by its entity's transform. Lookup result 0
    // means the entity has none, and the unit stays at identity.
    const u32 t = m_transforms ? m_transforms->lookup(m_entity[i], 0) : 0;
    unit->scene_graph.update_from_root(t ? m_transforms->world(t) : Matrix4x4::identity());
    m_moved.push_back(i);
    return unit;
}

void UnitComponent::transform_changed(u32 i, const Matrix4x4 &world)
{
    Unit *unit = m_units[i];
    if (!unit)
        return;
    unit->scene_graph.update_from_root(world);
    m_moved.push_back(i);
}

UnitHandle UnitComponent::unit(u32 i) const
{
    const Unit *u = instance_in_use(i) ? m_units[i] : nullptr;
    return u ? u->handle : NO_UNIT_HANDLE;
}

void UnitComponent::reflect_moved_units()
{
    MessageList *list = m_moved.size() ? m_render_world->reserve_update_lists(1) : nullptr;
    if (list) {
        for (u32 k = 0; k < m_moved.size(); ++k) {
            // An instance may have been destroyed or have lost its unit since it was queued, so
            // the index and the pointer are both checked again.
            const u32 i = m_moved[k];
            if (const Unit *unit = i < m_size ? m_units[i] : nullptr)
                StateReflectionStream::write_world_transforms(*list, unit->scene_graph);
        }
    }
    m_moved.resize(0);
}

void UnitComponent::update()
{
    collect_dead_instances();
    gc_step();
}

void UnitComponent::write_value(Unit &unit, const Record &record, u32 p, const PropertyValue &value)
{
    const u8 *segments;
    u32 n, head, key;
    PropertyBlob &blob = unit.script_data();
    if (!record.path(p, segments, n) || !resolve(blob, segments, n, head, key))
        return;
    switch (value.type) {
    case PropertyType::None:
        // Setting a property to none removes its entry, after which get_property returns none for
        // it too.
        blob.remove(head, key);
        break;
    case PropertyType::Bool:
    case PropertyType::Float:
        blob.set(head, key, u32(value.type), 4, &value.bits);
        break;
    case PropertyType::String: {
        const char *text = value.text ? value.text : "";
        // The stored size includes the closing NUL: "abc" takes 4 bytes.
        blob.set(head, key, VALUE_STRING, u32(std::strlen(text) + 1), text);
        break;
    }
    case PropertyType::FloatArray:
        write_floats(blob, head, key, reinterpret_cast<const u8 *>(value.floats), value.floats ? value.count : 0);
        break;
    }
}

void UnitComponent::set_property(u32 i, u32 key, const PropertyValue &value)
{
    if (!instance_in_use(i))
        return;
    // The unit itself is set through this key and needs no record, unlike the other properties.
    // Anything but non-empty text passes a default name.
    if (key == UNIT_PROPERTY) {
        const char *text = value.type == PropertyType::String && value.text ? value.text : "";
        set_unit(i, text[0] ? IdString64(text) : IdString64(), true);
        return;
    }
    const Record *record = m_records[i];
    Unit *unit = m_units[i];
    if (!record || !unit)
        return;
    const u32 p = record->find(key);
    if (p < record->count())
        write_value(*unit, *record, p, value);
}

// Reads the live value from the script data, not the spawn value; the record only maps the key to
// its path. Text and arrays are copied into data_allocator, so the result does not point into the
// blob.
PropertyValue UnitComponent::get_property(u32 i, u32 key, Allocator &data_allocator)
{
    const Record *record = instance_in_use(i) ? m_records[i] : nullptr;
    Unit *unit = record ? m_units[i] : nullptr;
    if (!unit)
        return PropertyValue::none();
    const u32 p = record->find(key);
    const u8 *segments;
    u32 n, head, last;
    const PropertyBlob &blob = unit->script_data();
    if (p >= record->count() || !record->path(p, segments, n) || !resolve(blob, segments, n, head, last))
        return PropertyValue::none();
    const u32 r = blob.find(head, last);
    if (r == PropertyBlob::END)
        return PropertyValue::none();
    const u32 type = blob.record_type(r);
    const u32 size = blob.record_size(r);
    PropertyValue out;
    if ((type == VALUE_BOOL || type == VALUE_FLOAT) && size >= 4) {
        out.type = PropertyType(type);
        std::memcpy(&out.bits, blob.record_value(r), 4);
    } else if (type == VALUE_STRING) {
        const char *text = static_cast<const char *>(blob.record_value(r));
        // The search for the NUL stops at the record's size, so text without one is still copied
        // within bounds.
        const u32 length = u32(strnlen(text, size));
        MemoryBlock block = data_allocator.allocate(u64(length) + 1, 1);
        if (!block.pointer)
            return PropertyValue::none();
        std::memcpy(block.pointer, text, length);
        static_cast<char *>(block.pointer)[length] = '\0';
        out = PropertyValue::string(static_cast<const char *>(block.pointer));
    } else if (type == PropertyBlob::NESTED_TABLE) {
        const u32 table = blob.find_table(head, last);
        const u32 nr = table == PropertyBlob::END ? PropertyBlob::END : blob.find(table, element_count_key());
        u32 count = 0;
        if (nr != PropertyBlob::END && blob.record_size(nr) >= 4)
            std::memcpy(&count, blob.record_value(nr), 4);
        // Each element needs a record of its own: a larger count is not what the table holds.
        if (count > blob.size() / PropertyBlob::RECORD_HEADER_SIZE)
            count = 0;
        f32 *floats = nullptr;
        if (count) {
            MemoryBlock block = data_allocator.allocate(u64(count) * 4, 4);
            if (!block.pointer)
                return PropertyValue::none();
            floats = static_cast<f32 *>(block.pointer);
            for (u32 j = 0; j < count; ++j) {
                const u32 e = blob.find(table, j);
                // An element that is missing or too small reads as zero.
                floats[j] = 0.0f;
                if (e != PropertyBlob::END && blob.record_size(e) >= 4)
                    std::memcpy(&floats[j], blob.record_value(e), 4);
            }
        }
        out = PropertyValue::float_array(floats, count);
    }
    return out;
}

// Records lie back to back, each giving its own size, so a bad one ends the loop: the start of the
// next cannot be known. Instances made before it remain.
void UnitComponent::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *,
                          const void *data, u32 data_size)
{
    TempAllocator scratch;
    Array<Unit *> spawned(scratch);
    const u8 *bytes = static_cast<const u8 *>(data);
    u64 at = 0;
    for (u32 k = 0; k < count; ++k) {
        // Cannot go below zero, because each accepted record is no larger than what remained
        // before it.
        const u64 remaining = data_size - at;
        if (remaining < UNIT_RECORD_HEADER) {
            log_error(UNIT_CATEGORY, format_message("Spawn record %u runs past the component data", k));
            break;
        }
        const u32 properties = read_u16(bytes + at);
        const u32 value_offset = read_u16(bytes + at + 4);
        const u32 record_size = read_u16(bytes + at + 6);
        if (record_size < UNIT_RECORD_HEADER + 8 * properties || record_size > remaining || value_offset > record_size) {
            log_error(UNIT_CATEGORY, format_message("Spawn record %u has a size (%u) that does not hold its %u "
                                               "properties or runs past the component data",
                                               k, record_size, properties));
            break;
        }
        u64 name;
        std::memcpy(&name, bytes + at + 8, 8);
        const u32 i = create(entities[entity_indices[k]], 0);
        // The spawned event is held back here and raised for the whole batch at the end, once the
        // units have their property values.
        Unit *unit = set_unit(i, IdString64::from_id(name), false);
        if (unit) {
            spawned.push_back(unit);
            // Kept as a copy: the entity resource may unload while the instance lives.
            if (properties) {
                MemoryBlock block = m_allocator.allocate(sizeof(Record) + record_size, 8);
                if (block.pointer) {
                    Record *record = static_cast<Record *>(block.pointer);
                    record->size = record_size;
                    record->pad = 0;
                    std::memcpy(record + 1, bytes + at, record_size);
                    m_records[i] = record;
                    for (u32 p = 0; p < properties; ++p) {
                        u32 type, n;
                        const u8 *value;
                        if (!record->value(p, type, n, value))
                            break;
                        const u8 *segments;
                        u32 segment_count, head, key;
                        PropertyBlob &blob = unit->script_data();
                        if (!record->path(p, segments, segment_count) ||
                            !resolve(blob, segments, segment_count, head, key))
                            continue;
                        if (type == VALUE_FLOATS) {
                            write_floats(blob, head, key, value, n);
                        } else if (type == VALUE_STRING) {
                            // Stored text need not end in a NUL; the script data's strings do.
                            Array<char> text(scratch);
                            // Record::value has already bounded n by the record's 16-bit size, so
                            // adding 1 cannot overflow.
                            text.resize(n + 1);
                            if (n)
                                std::memcpy(text.data(), value, n);
                            text[n] = '\0';
                            blob.set(head, key, VALUE_STRING, u32(strnlen(text.data(), n) + 1), text.data());
                        } else {
                            blob.set(head, key, type, 4, value);
                        }
                    }
                }
            }
        }
        at += record_size;
    }
    if (spawned.size())
        trigger_unit_spawned(spawned.data(), spawned.size());
}

} // namespace ironfern
