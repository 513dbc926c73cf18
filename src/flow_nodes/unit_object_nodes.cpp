/*
 * Answers the flow nodes that look into or change a single unit: its actors, meshes, lights,
 * cameras, movers, visibility, properties and script data. A trigger finds the unit through slot
 * 0, reads its other inputs by slot number and writes results into later slots, so nothing is kept
 * here between calls. Getters write a default when the unit or the object is missing, so a result
 * from an earlier run does not linger. Nodes that act fire output 0 when done, and several do so
 * even if there was nothing to act on. The registration at the end ties the callbacks to their
 * type ids.
 */
#include "flow_nodes/unit_node_slots.h"
#include "flow_nodes/unit_nodes.h"
#include "flow_nodes/value_node_slots.h"

#include "flow/flow_globals.h"
#include "foundation/log.h"
#include "physics/actor.h"
#include "physics/vehicle.h"
#include "world/animation_curves.h"
#include "world/unit.h"
#include "world/unit_mesh_raycast.h"

namespace ironfern {
namespace unit_object_nodes_detail {

namespace types = unit_node_types;

// The unit is resolved again on each call, so callers must test for null: the node may have no
// slots, or the unit may be gone.
Unit *unit_at(void **slots, u32 count) { return count >= 1 ? flow_slot_unit(slots[0]) : nullptr; }

// A slot number past the node's count reads as null, the same as an unconnected slot, so callers
// can ask for optional slots without checking the count first.
void *slot_at(void **slots, u32 count, u32 i) { return i < count ? slots[i] : nullptr; }

bool name_at(const FlowInstance *instance, void **slots, u32 count, u32 i, u32 &out)
{
    return read_flow_slot_name(instance, slot_at(slots, count, i), out);
}

void write_pointer(const FlowInstance *instance, void *slot, const void *pointer)
{
    write_wide_flow_slot(instance, slot, pointer);
}

// Finds an actor by index (slot 1), by name (slot 2), or by either when both are given. The list
// is walked in order and the first actor that fits one of them wins: with index 2 and a name that
// belongs to actor 0, the result is actor 0.
void get_actor(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    void *out = slot_at(slots, count, 3);
    write_pointer(instance, out, nullptr);
    Unit *unit = unit_at(slots, count);
    if (!unit)
        return;
    const bool has_index = slot_at(slots, count, 1) != nullptr;
    // The index arrives as a float. Without one, -1 stands in, and has_index keeps it out of the
    // comparison.
    const i32 index = has_index ? to_flow_index(flow_float_to_int(read_flow_slot<f32>(slots[1]))) : -1;
    u32 name = 0;
    const bool has_name = name_at(instance, slots, count, 2, name);
    for (u32 i = 0; i < unit->actors.size(); ++i) {
        const Actor *actor = unit->actors[i];
        // Null entries are passed over, but they still count towards the index.
        if (actor && ((has_name && actor->name == name) || (has_index && i32(i) == index))) {
            write_pointer(instance, out, actor);
            return;
        }
    }
}

void get_actor_count(FlowInstance *, const FlowNodeContext *, void **slots, u32 count)
{
    const Unit *unit = unit_at(slots, count);
    write_flow_slot<f32>(slot_at(slots, count, 1), unit ? f32(unit->actor_count()) : 0.0f);
}

// The index of the named actor (slot 1) when the unit has it.
u32 named_actor(const FlowInstance *instance, Unit &unit, void **slots, u32 count, u32 &out_name)
{
    // NOT_FOUND covers a missing name, an unknown actor and an index at or past actor_count(), so
    // callers need a single test.
    if (!name_at(instance, slots, count, 1, out_name))
        return Unit::NOT_FOUND;
    const u32 index = unit.find_actor_index(IdString32::from_id(out_name));
    return index < unit.actor_count() ? index : Unit::NOT_FOUND;
}

// The output fires even when the unit or the named actor is missing, so the flow behind this node
// goes on whether or not an actor was made.
void create_actor(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    u32 name = 0;
    if (Unit *unit = unit_at(slots, count)) {
        const u32 index = named_actor(instance, *unit, slots, count, name);
        if (index != Unit::NOT_FOUND)
            unit->create_actor(index, read_flow_slot<f32>(slot_at(slots, count, 2)));
    }
    fire_flow_output(instance, context, 0, 1);
}

// The output fires after a refusal too, so the flow cannot tell a refused actor from a destroyed
// one; only the log shows it.
void destroy_actor(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    u32 name = 0;
    if (Unit *unit = unit_at(slots, count)) {
        const u32 index = named_actor(instance, *unit, slots, count, name);
        if (index != Unit::NOT_FOUND) {
            // The vehicle drives through its actor; taking it away would leave the vehicle without a body.
            if (unit->vehicle && unit->vehicle->actor_name == name) {
                char text[FLOW_STRING_CAPACITY];
                read_flow_text(slots[1], text);
                log_error("Flow", format_message("Actor `%s` is used by vehicle in unit `%s` and cannot be destroyed.",
                                                 text, format_id64(Unit::resource_name(unit))));
            } else {
                unit->destroy_actor(index);
            }
        }
    }
    fire_flow_output(instance, context, 0, 1);
}

void get_mesh(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    void *out = slot_at(slots, count, 2);
    write_pointer(instance, out, nullptr);
    Unit *unit = unit_at(slots, count);
    u32 name = 0;
    if (!unit || !name_at(instance, slots, count, 1, name))
        return;
    const u32 index = unit->find_mesh_index(IdString32::from_id(name));
    // The slot receives the mesh object held by the entry, not the entry itself, and the index is
    // checked against the list before it is used there.
    if (index != Unit::NOT_FOUND && index < unit->meshes.size())
        write_pointer(instance, out, unit->meshes[index].mesh);
}

// Lights and cameras: by name, or the unit's first without one.
template <class Object>
void get_named_object(const FlowInstance *instance, void **slots, u32 count, Array<Object *> Unit::*objects,
                      u32 (Unit::*find)(IdString32) const)
{
    void *out = slot_at(slots, count, 2);
    write_pointer(instance, out, nullptr);
    Unit *unit = unit_at(slots, count);
    if (!unit)
        return;
    const Array<Object *> &list = unit->*objects;
    u32 name = 0;
    // Only a node without a name falls back to the first object; a name that matches nothing
    // leaves null. With lights a and b, no name gives a, and an unknown name gives null.
    if (name_at(instance, slots, count, 1, name)) {
        const u32 index = (unit->*find)(IdString32::from_id(name));
        if (index != Unit::NOT_FOUND && index < list.size())
            write_pointer(instance, out, list[index]);
    } else if (list.size() != 0) {
        write_pointer(instance, out, list[0]);
    }
}

void get_light(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    // The list and the lookup must belong together, because the index that one returns is used on
    // the other.
    get_named_object(instance, slots, count, &Unit::lights, &Unit::find_light_index);
}

void get_camera(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    get_named_object(instance, slots, count, &Unit::cameras, &Unit::find_camera_index);
}

// Outputs reset first, so a miss leaves hit false, distance 0 and material id 0. A hit also names the mesh and the
// material of the batch holding the triangle (id 0 when no batch holds it).
void unit_mesh_raycast(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    write_flow_slot<u32>(slot_at(slots, count, 5), 0u);
    write_flow_slot<f32>(slot_at(slots, count, 6), 0.0f);
    write_wide_flow_slot(instance, slot_at(slots, count, 7), Vector3{0, 0, 0});
    write_pointer(instance, slot_at(slots, count, 8), nullptr);
    write_flow_id64(instance, slot_at(slots, count, 9), 0);
    const Unit *unit = unit_at(slots, count);
    const ValueNodeSlots s(instance, slots, count);
    UnitMeshHit hit;
    // Slots 1 to 3 must all be connected, or no cast is made and the reset outputs stand. The flag
    // in slot 4 is read without such a test.
    if (unit && s.connected(1, sizeof(Vector3)) && s.connected(2, sizeof(Vector3)) && s.connected(3) &&
        unit_mesh_raycast(*unit, s.read<Vector3>(1), s.read<Vector3>(2), s.read<f32>(3), s.read_bool(4), hit)) {
        write_flow_slot<u32>(slot_at(slots, count, 5), 1u);
        write_flow_slot<f32>(slot_at(slots, count, 6), hit.distance);
        write_wide_flow_slot(instance, slot_at(slots, count, 7), hit.normal);
        write_pointer(instance, slot_at(slots, count, 8), unit->meshes[hit.mesh].mesh);
        write_flow_id64(instance, slot_at(slots, count, 9), unit_mesh_triangle_material(*unit, hit.mesh, hit.triangle));
    }
    // Fires for a hit and a miss alike, so the flow has to look at slot 5 to tell them apart.
    fire_flow_output(instance, context, 0, 1);
}

void get_current_mover(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const Unit *unit = unit_at(slots, count);
    write_pointer(instance, slot_at(slots, count, 1), unit ? unit->current_mover : nullptr);
}

void set_mover(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    u32 name = 0;
    Unit *unit = unit_at(slots, count);
    if (unit && name_at(instance, slots, count, 1, name)) {
        const u32 index = unit->find_mover_index(IdString32::from_id(name));
        // The index must lie below both the unit's mover count and the size of the list it is used
        // on; a name that fails this leaves the current mover in place.
        if (index < unit->num_movers() && index < unit->movers.size())
            unit->set_mover(unit->movers[index]);
    }
    fire_flow_output(instance, context, 0, 1);
}

// Slot 1 may name a visibility group; without one, or with id 0, the whole unit is switched. If
// the unit is gone or slot 2 is unconnected, the node stops early and its output does not fire.
void set_visibility(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    Unit *unit = unit_at(slots, count);
    void *visible_slot = slot_at(slots, count, 2);
    if (!unit || !visible_slot)
        return;
    const bool visible = read_flow_slot<u32>(visible_slot) != 0;
    u64 group = 0;
    // The slot holds a 64-bit id while groups go by a 32-bit one, taken from the upper half:
    // 0x1234567800000000 gives 0x12345678.
    if (read_flow_slot_id64(instance, slot_at(slots, count, 1), group) && group != 0)
        unit->set_visibility(IdString32::from_id(u32(group >> 32)), visible);
    else
        unit->set_unit_visibility(visible);
    fire_flow_output(instance, context, 0, 1);
}

void get_unit_id(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    Unit *unit = unit_at(slots, count);
    // Written even without a unit, so the id of an earlier one does not stay in the slot.
    write_flow_text(instance, slot_at(slots, count, 1), unit ? format_id64(IdString64::from_id(unit->id())) : "");
}

void get_unit_resource_name(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    Unit *unit = unit_at(slots, count);
    write_flow_text(instance, slot_at(slots, count, 1), unit ? format_id64(Unit::resource_name(unit)) : "");
}

// An address array has one entry more than this, so entry 8 stays 0 even when a path uses all
// eight parts.
constexpr u32 MAX_PROPERTY_PARTS = 8;

// The path's parts between "/" as IdString32 ids; the parts past the eighth are dropped, the rest stay 0.
bool property_address(const FlowInstance *instance, void *slot, u32 (&out)[MAX_PROPERTY_PARTS + 1])
{
    char text[FLOW_STRING_CAPACITY];
    if (!read_flow_slot_text(instance, slot, text))
        return false;
    std::memset(out, 0, sizeof out);
    u32 part = 0;
    char *begin = text;
    for (char *at = text;; ++at) {
        if (*at != '/' && *at != 0)
            continue;
        // Must be read before the separator is overwritten with 0, or every "/" would look like
        // the end of the text.
        const bool last = *at == 0;
        *at = 0;
        // For "a/b/c" three rounds fill out[0] to out[2], each hashing the piece that starts at
        // begin. Two slashes in a row make an empty part, which takes up an entry as well.
        if (part < MAX_PROPERTY_PARTS)
            out[part++] = IdString32(begin).id;
        if (last)
            break;
        begin = at + 1;
    }
    return true;
}

void get_unit_property(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    f32 value = 0.0f;
    const Unit *unit = unit_at(slots, count);
    u32 address[MAX_PROPERTY_PARTS + 1];
    if (unit && property_address(instance, slot_at(slots, count, 1), address))
        value = AnimationCurves::get_unit_property(*unit, address);
    write_flow_slot<f32>(slot_at(slots, count, 2), value);
}

void set_unit_property(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    Unit *unit = unit_at(slots, count);
    u32 address[MAX_PROPERTY_PARTS + 1];
    void *value = slot_at(slots, count, 2);
    // A missing unit, value or path ends the node before its output, so the flow behind it does
    // not go on; set_unit_data, in contrast, fires regardless.
    if (!unit || !value || !property_address(instance, slot_at(slots, count, 1), address))
        return;
    AnimationCurves::set_unit_property(*unit, address, read_flow_slot<f32>(value));
    fire_flow_output(instance, context, 0, 1);
}

// The store's type codes, shared with the script data functions.
enum DataCode : u32 { DATA_BOOL = 1, DATA_NUMBER = 2, DATA_STRING = 3, DATA_VECTOR3 = 101, DATA_QUATERNION = 102,
                      DATA_ID = 107 };

// The unit's top-level record of the key (slot 1) when it holds that code; null otherwise.
const void *data_record(const FlowInstance *instance, Unit *unit, void **slots, u32 count, u32 code, u32 &size)
{
    u32 key = 0;
    if (!unit || !name_at(instance, slots, count, 1, key))
        return nullptr;
    const PropertyBlob &blob = unit->script_data();
    const u32 record = blob.find(PropertyBlob::ROOT, key);
    // A record of another kind under the same key counts as missing: a key stored as DATA_NUMBER
    // gives null when asked for as DATA_BOOL, so its bytes are not read as the wrong type. The
    // size is set only together with a non-null result.
    if (record == PropertyBlob::END || blob.record_type(record) != code)
        return nullptr;
    size = blob.record_size(record);
    return blob.record_value(record);
}

// CODE picks both the kind of record accepted and the way its bytes go out. A missing record, or a
// fixed-size one that is too short, gives the default: false, 0, the zero vector, the identity
// rotation or id 0.
template <DataCode CODE> void get_unit_data(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    void *out = slot_at(slots, count, 2);
    u32 size = 0;
    const u8 *value = static_cast<const u8 *>(data_record(instance, unit_at(slots, count), slots, count, CODE, size));
    if constexpr (CODE == DATA_BOOL) {
        u32 stored = 0;
        if (value && size >= 4)
            std::memcpy(&stored, value, 4);
        write_flow_slot<u32>(out, stored != 0 ? 1u : 0u);
    } else if constexpr (CODE == DATA_NUMBER) {
        f32 stored = 0.0f;
        if (value && size >= 4)
            std::memcpy(&stored, value, 4);
        write_flow_slot<f32>(out, stored);
    } else if constexpr (CODE == DATA_STRING) {
        // Zeroed first, and the loop stops one short of the capacity, so the text is terminated
        // even if the record is too long or has no terminator of its own.
        char text[FLOW_STRING_CAPACITY] = {};
        if (value)
            for (u32 i = 0; i < size && i + 1 < FLOW_STRING_CAPACITY && value[i] != 0; ++i)
                text[i] = char(value[i]);
        write_flow_text(instance, out, text);
    } else if constexpr (CODE == DATA_VECTOR3) {
        Vector3 stored{0, 0, 0};
        if (value && size >= sizeof stored)
            std::memcpy(&stored, value, sizeof stored);
        write_wide_flow_slot(instance, out, stored);
    } else if constexpr (CODE == DATA_QUATERNION) {
        Quaternion stored = Quaternion::identity();
        if (value && size >= sizeof stored)
            std::memcpy(&stored, value, sizeof stored);
        write_wide_flow_slot(instance, out, stored);
    } else {
        u64 stored = 0;
        if (value && size >= 8)
            std::memcpy(&stored, value, 8);
        write_flow_id64(instance, out, stored);
    }
}

// Stores under the code that get_unit_data looks for. A value that cannot be read leaves the
// record as it was, yet the output still fires.
template <DataCode CODE> void set_unit_data(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    Unit *unit = unit_at(slots, count);
    u32 key = 0;
    void *value = slot_at(slots, count, 2);
    if (unit && value && name_at(instance, slots, count, 1, key)) {
        PropertyBlob &blob = unit->script_data();
        if constexpr (CODE == DATA_BOOL || CODE == DATA_NUMBER) {
            const u32 stored = read_flow_slot<u32>(value);
            // The slot's four bytes are taken raw, so a number keeps its exact float bits, while a
            // bool is brought to 0 or 1: a slot holding 5 is stored as 1.
            const u32 bits = CODE == DATA_BOOL ? (stored != 0 ? 1u : 0u) : stored;
            blob.set(PropertyBlob::ROOT, key, CODE, 4, &bits);
        } else if constexpr (CODE == DATA_STRING) {
            char text[FLOW_STRING_CAPACITY];
            // The terminator is stored with the text, so "abc" makes a record of 4 bytes.
            if (read_flow_slot_text(instance, value, text))
                blob.set(PropertyBlob::ROOT, key, CODE, u32(std::strlen(text) + 1), text);
        } else if constexpr (CODE == DATA_VECTOR3) {
            Vector3 stored;
            if (read_wide_flow_slot(instance, value, stored))
                blob.set(PropertyBlob::ROOT, key, CODE, sizeof stored, &stored);
        } else if constexpr (CODE == DATA_QUATERNION) {
            Quaternion stored;
            if (read_wide_flow_slot(instance, value, stored))
                blob.set(PropertyBlob::ROOT, key, CODE, sizeof stored, &stored);
        } else {
            u64 id = 0;
            if (read_flow_slot_id64(instance, value, id))
                blob.set(PropertyBlob::ROOT, key, CODE, 8, &id);
        }
    }
    fire_flow_output(instance, context, 0, 1);
}

} // namespace unit_object_nodes_detail

// Called by register_unit_nodes. The getter and setter of a value kind must be given the same
// DataCode, since a record is found again only under the code it was stored with.
void register_unit_object_nodes()
{
    namespace d = unit_object_nodes_detail;
    namespace t = unit_node_types;
    set_flow_node_trigger(t::GET_ACTOR, d::get_actor);
    set_flow_node_trigger(t::GET_ACTOR_COUNT, d::get_actor_count);
    set_flow_node_trigger(t::CREATE_ACTOR, d::create_actor);
    set_flow_node_trigger(t::DESTROY_ACTOR, d::destroy_actor);
    set_flow_node_trigger(t::GET_MESH, d::get_mesh);
    set_flow_node_trigger(t::GET_LIGHT, d::get_light);
    set_flow_node_trigger(t::GET_CAMERA, d::get_camera);
    set_flow_node_trigger(t::UNIT_MESH_RAYCAST, d::unit_mesh_raycast);
    set_flow_node_trigger(t::GET_CURRENT_MOVER, d::get_current_mover);
    set_flow_node_trigger(t::SET_MOVER, d::set_mover);
    set_flow_node_trigger(t::SET_VISIBILITY, d::set_visibility);
    set_flow_node_trigger(t::GET_UNIT_ID, d::get_unit_id);
    set_flow_node_trigger(t::GET_UNIT_RESOURCE_NAME, d::get_unit_resource_name);
    set_flow_node_trigger(t::GET_UNIT_PROPERTY, d::get_unit_property);
    set_flow_node_trigger(t::SET_UNIT_PROPERTY, d::set_unit_property);
    set_flow_node_trigger(t::GET_UNIT_DATA_BOOL, d::get_unit_data<d::DATA_BOOL>);
    set_flow_node_trigger(t::SET_UNIT_DATA_BOOL, d::set_unit_data<d::DATA_BOOL>);
    set_flow_node_trigger(t::GET_UNIT_DATA_NUMBER, d::get_unit_data<d::DATA_NUMBER>);
    set_flow_node_trigger(t::SET_UNIT_DATA_NUMBER, d::set_unit_data<d::DATA_NUMBER>);
    set_flow_node_trigger(t::GET_UNIT_DATA_STRING, d::get_unit_data<d::DATA_STRING>);
    set_flow_node_trigger(t::SET_UNIT_DATA_STRING, d::set_unit_data<d::DATA_STRING>);
    set_flow_node_trigger(t::GET_UNIT_DATA_VECTOR3, d::get_unit_data<d::DATA_VECTOR3>);
    set_flow_node_trigger(t::SET_UNIT_DATA_VECTOR3, d::set_unit_data<d::DATA_VECTOR3>);
    set_flow_node_trigger(t::GET_UNIT_DATA_QUATERNION, d::get_unit_data<d::DATA_QUATERNION>);
    set_flow_node_trigger(t::SET_UNIT_DATA_QUATERNION, d::set_unit_data<d::DATA_QUATERNION>);
    set_flow_node_trigger(t::GET_UNIT_DATA_ID, d::get_unit_data<d::DATA_ID>);
    set_flow_node_trigger(t::SET_UNIT_DATA_ID, d::set_unit_data<d::DATA_ID>);
}

} // namespace ironfern
