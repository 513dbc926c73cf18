#include "flow_nodes/flow_variable_nodes.h"

#include "flow/flow_node_routines.h"
#include "flow/flow_value.h"
#include "flow/flow_globals.h"
#include "flow_nodes/flow_slot_room.h"

namespace ironfern {
namespace flow_variable_nodes_detail {

// Getters: 0 name, 1 scope, 2 value. Setters: 0 value, 1 name, 2 scope.
constexpr u32 VARIABLE_SLOTS = 3;

// The slot a map last answered for a key. It is checked against the map before use (the slot still holds the key),
// so a map that has grown, or another map at the same address, costs one ordinary lookup and is remembered anew.
template <class Map, class Key> struct SlotMemo {
    const Map *map = nullptr;
    Key key{};
    u32 slot = 0;

    auto &value(Map &in, Key wanted)
    {
        if (map != &in || key != wanted || slot >= in.slot_count() || !in.slot_in_use(slot) ||
            in.entry(slot).key != wanted) {
            in.get_or_insert(wanted);
            map = &in;
            key = wanted;
            slot = in.find(wanted);
        }
        return in.value(slot);
    }
};

// The IdString32 of a name slot's text, read as read_flow_text_within reads it; the last name's is kept, since a
// node that runs in a loop names the same variable each time.
u32 variable_name(const FlowInstance &instance, const void *slot)
{
    const u32 room = flow_slot_room(instance, slot);
    const char *text = static_cast<const char *>(slot) + 4;
    const u32 limit = room <= 4 ? 0 : room - 4 < FLOW_STRING_CAPACITY - 1 ? room - 4 : FLOW_STRING_CAPACITY - 1;
    static char last[FLOW_STRING_CAPACITY];
    static u32 last_length = ~0u, last_id = 0;
    // The same text: the last one's characters, then its end (a terminator, or the limit it also filled).
    bool same = last_length <= limit;
    for (u32 i = 0; same && i < last_length; ++i)
        same = text[i] == last[i];
    if (same && (last_length == limit || text[last_length] == 0))
        return last_id;
    const void *end = limit ? std::memchr(text, 0, limit) : nullptr;
    const u32 length = end ? u32(static_cast<const char *>(end) - text) : limit;
    std::memcpy(last, text, length);
    last_length = length;
    last_id = IdString32::from_data(length, text).id;
    return last_id;
}

// The variable a getter or setter addresses (scope 1 the globals, 0 the instance's own, any other its context's),
// inserted with a zero value when missing; null when its name or scope is unconnected, or without a context or
// globals.
template <class T>
T *find_variable(const FlowInstance &instance, const void *name_slot, const void *scope_slot,
                 FlowScopedVariables<T> FlowVariableStores::*store, FlowVariables<T> FlowGlobalVariables::*global)
{
    if (!name_slot || !scope_slot)
        return nullptr;
    const u32 scope = read_flow_slot<u32>(scope_slot), name = variable_name(instance, name_slot);
    static SlotMemo<FlowVariables<T>, u32> named;
    if (scope == FLOW_SCOPE_GLOBAL) {
        FlowGlobalVariables *globals = flow_global_variables();
        return globals ? &named.value(globals->*global, name) : nullptr;
    }
    if (!instance.context)
        return nullptr;
    static SlotMemo<FlowScopedVariables<T>, u64> scoped;
    const u64 key = scope == FLOW_SCOPE_INSTANCE ? u64(reinterpret_cast<uintptr_t>(instance.instance_data)) : 0;
    return &named.value(scoped.value(instance.context->*store, key), name);
}

// How each kind moves between its slot and its store.
struct BoolKind {
    using Stored = u8;
    static constexpr auto store = &FlowVariableStores::bool_variables;
    static constexpr auto global = &FlowGlobalVariables::bool_variables;
    static constexpr u32 size = 4, read_size = 4;
    static void write_default(void *slot) { write_flow_slot<u32>(slot, 0); }
    static void get(const Stored &stored, void *slot) { write_flow_slot<u32>(slot, stored ? 1u : 0u); }
    static void set(const FlowInstance &, const void *slot, Stored &stored)
    {
        stored = read_flow_slot<u32>(slot) != 0 ? 1 : 0;
    }
};

// Floats, integers and vectors are kept as the slot holds them.
template <class T, FlowScopedVariables<T> FlowVariableStores::*Store, FlowVariables<T> FlowGlobalVariables::*Global,
          class Default>
struct PlainKind {
    using Stored = T;
    static constexpr auto store = Store;
    static constexpr auto global = Global;
    static constexpr u32 size = sizeof(T), read_size = sizeof(T);
    static void write_default(void *slot) { write_flow_slot<T>(slot, Default::value()); }
    static void get(const Stored &stored, void *slot) { write_flow_slot<T>(slot, stored); }
    static void set(const FlowInstance &, const void *slot, Stored &stored) { stored = read_flow_slot<T>(slot); }
};

struct ZeroFloat {
    static f32 value() { return 0.0f; }
};
struct ZeroInt {
    static i32 value() { return 0; }
};
struct ZeroVector {
    static Vector3 value() { return {0.0f, 0.0f, 0.0f}; }
};
// An unconnected quaternion getter gives the identity; a stored quaternion never written reads as zero bits.
struct IdentityQuaternion {
    static Quaternion value() { return Quaternion::identity(); }
};

using FloatKind = PlainKind<f32, &FlowVariableStores::float_variables, &FlowGlobalVariables::float_variables, ZeroFloat>;
using Vector3Kind =
    PlainKind<Vector3, &FlowVariableStores::vector3_variables, &FlowGlobalVariables::vector3_variables, ZeroVector>;
using QuaternionKind = PlainKind<Quaternion, &FlowVariableStores::quaternion_variables,
                                 &FlowGlobalVariables::quaternion_variables, IdentityQuaternion>;
using IntAKind = PlainKind<i32, &FlowVariableStores::int_a_variables, &FlowGlobalVariables::int_a_variables, ZeroInt>;
using IntBKind = PlainKind<i32, &FlowVariableStores::int_b_variables, &FlowGlobalVariables::int_b_variables, ZeroInt>;

struct StringKind {
    using Stored = DynamicString;
    static constexpr auto store = &FlowVariableStores::string_variables;
    static constexpr auto global = &FlowGlobalVariables::string_variables;
    // A text is read up to the end of the data.
    static constexpr u32 size = sizeof(FlowString), read_size = 4;
    static void write_default(void *slot)
    {
        if (!slot)
            return;
        FlowString empty{};
        std::memcpy(slot, &empty, sizeof empty);
    }
    static void get(const Stored &stored, void *slot)
    {
        if (!slot)
            return;
        FlowString value{};
        const u32 length = stored.length() < FLOW_STRING_CAPACITY - 1 ? stored.length() : FLOW_STRING_CAPACITY - 1;
        std::memcpy(value.text, stored.c_str(), length);
        std::memcpy(slot, &value, sizeof value);
    }
    static void set(const FlowInstance &instance, const void *slot, Stored &stored)
    {
        char text[FLOW_STRING_CAPACITY];
        read_flow_text_within(instance, slot, text);
        stored.assign(text);
    }
};

struct IdKind {
    using Stored = u64;
    static constexpr auto store = &FlowVariableStores::id64_variables;
    static constexpr auto global = &FlowGlobalVariables::id64_variables;
    static constexpr u32 size = sizeof(FlowId64), read_size = sizeof(FlowId64);
    static void write_default(void *slot) { write_flow_slot<FlowId64>(slot, FlowId64{1, 0, 0}); }
    static void get(const Stored &stored, void *slot) { write_flow_slot<FlowId64>(slot, FlowId64{1, 0, stored}); }
    // A value whose flag is 0 holds a text, which is hashed.
    static void set(const FlowInstance &instance, const void *slot, Stored &stored)
    {
        stored = flow_id64_within(instance, slot);
    }
};

template <class Kind> void read_variable_node(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    if (count < VARIABLE_SLOTS)
        return;
    void *value = flow_slot_holding(*instance, slots[2], Kind::size);
    if (!value)
        return;
    Kind::write_default(value);
    if (const typename Kind::Stored *stored = find_variable(*instance, slots[0], slots[1], Kind::store, Kind::global))
        Kind::get(*stored, value);
}

template <class Kind> void write_variable_node(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (count < VARIABLE_SLOTS || context->input_event != 0)
        return;
    const void *value = flow_slot_holding(*instance, slots[0], Kind::read_size);
    if (!value)
        return;
    typename Kind::Stored *stored = find_variable(*instance, slots[1], slots[2], Kind::store, Kind::global);
    if (!stored)
        return;
    Kind::set(*instance, value, *stored);
    fire_flow_output(instance, context, 0, 1);
}

} // namespace flow_variable_nodes_detail

void register_flow_variable_nodes()
{
    namespace d = flow_variable_nodes_detail;
    namespace t = flow_variable_node_types;
    set_flow_node_trigger(t::GET_BOOL_VARIABLE, d::read_variable_node<d::BoolKind>);
    set_flow_node_trigger(t::SET_BOOL_VARIABLE, d::write_variable_node<d::BoolKind>);
    set_flow_node_trigger(t::GET_FLOAT_VARIABLE, d::read_variable_node<d::FloatKind>);
    set_flow_node_trigger(t::SET_FLOAT_VARIABLE, d::write_variable_node<d::FloatKind>);
    set_flow_node_trigger(t::GET_VECTOR3_VARIABLE, d::read_variable_node<d::Vector3Kind>);
    set_flow_node_trigger(t::SET_VECTOR3_VARIABLE, d::write_variable_node<d::Vector3Kind>);
    set_flow_node_trigger(t::GET_QUATERNION_VARIABLE, d::read_variable_node<d::QuaternionKind>);
    set_flow_node_trigger(t::SET_QUATERNION_VARIABLE, d::write_variable_node<d::QuaternionKind>);
    set_flow_node_trigger(t::GET_STRING_VARIABLE, d::read_variable_node<d::StringKind>);
    set_flow_node_trigger(t::SET_STRING_VARIABLE, d::write_variable_node<d::StringKind>);
    set_flow_node_trigger(t::GET_INT_VARIABLE_A, d::read_variable_node<d::IntAKind>);
    set_flow_node_trigger(t::SET_INT_VARIABLE_A, d::write_variable_node<d::IntAKind>);
    set_flow_node_trigger(t::GET_ID_VARIABLE, d::read_variable_node<d::IdKind>);
    set_flow_node_trigger(t::SET_ID_VARIABLE, d::write_variable_node<d::IdKind>);
    set_flow_node_trigger(t::GET_INT_VARIABLE_B, d::read_variable_node<d::IntBKind>);
    set_flow_node_trigger(t::SET_INT_VARIABLE_B, d::write_variable_node<d::IntBKind>);
}

void unregister_flow_variable_nodes() {}

} // namespace ironfern
