#include "flow_nodes/flow_variable_nodes.h"

#include "flow/flow_node_routines.h"
#include "flow/flow_value.h"
#include "flow/flow_globals.h"
#include "flow_nodes/flow_slot_room.h"

namespace ironfern {
namespace flow_variable_nodes_detail {

// Getters: 0 name, 1 scope, 2 value. Setters: 0 value, 1 name, 2 scope.
constexpr u32 VARIABLE_SLOTS = 3;

// What a variable node last found: a variable's name, as the text it was given by, with the address of its value
// and what that address was found for: the context, the scope's key (memo_key) and the count of variable-map changes
// (flow_variables_generation) at the time. The text, the context and the key name one variable, wherever the node
// asking lives; the name slot's address only picks the entry. The text is compared with the slot's on every call,
// so a name that changes is looked up anew; any map that grew, lost a value, was replaced or ended since moves the
// count, and costs one ordinary lookup. Only names shorter than 16 characters are remembered, read as 16 bytes.
struct alignas(64) VariableMemo {
    // The text's bytes up to and including its terminator, and the mask that keeps them from 16 bytes of text.
    u64 text[2] = {};
    u64 mask[2] = {};
    const FlowCallbackContext *context = nullptr;
    u64 key = 0;
    // 0 while nothing is remembered: the count starts at 1.
    u64 generation = 0;
    void *value = nullptr;
};
static_assert(sizeof(VariableMemo) == 64);

constexpr u32 MEMO_SIZE = 64;
constexpr u32 MEMO_TEXT = 16;

// One table per kind: a getter and a setter of one kind at one name slot share their entry.
template <class Kind> VariableMemo g_memos[MEMO_SIZE];

template <class Kind> inline VariableMemo &memo_of(const u8 *name_slot)
{
    return g_memos<Kind>[u32((u64(reinterpret_cast<uintptr_t>(name_slot)) * 0x9e3779b97f4a7c15ull) >> 58)];
}

// The IdString32 of the name slot's text (read as read_flow_text_within reads it: room bytes of data from the slot).
// When the text is short enough to remember, it goes into the memo, whose value is then still to be set; otherwise
// the memo is emptied.
[[gnu::noinline]] u32 remember_name(VariableMemo &memo, const u8 *slot, u32 room)
{
    const u8 *text = slot + 4;
    const u32 limit = room <= 4 ? 0 : room - 4 < FLOW_STRING_CAPACITY - 1 ? room - 4 : FLOW_STRING_CAPACITY - 1;
    const void *end = limit ? std::memchr(text, 0, limit) : nullptr;
    const u32 length = end ? u32(static_cast<const u8 *>(end) - text) : limit;
    memo.generation = 0;
    u8 bytes[MEMO_TEXT] = {}, mask[MEMO_TEXT] = {};
    if (end && length < MEMO_TEXT && room - 4 >= MEMO_TEXT) {
        std::memcpy(bytes, text, length);
        std::memset(mask, 0xff, length + 1);
    }
    std::memcpy(memo.text, bytes, MEMO_TEXT);
    std::memcpy(memo.mask, mask, MEMO_TEXT);
    return IdString32::from_data(length, text).id;
}

// The key of a scope's variables in a context's store: the instance data's address for scope 0, 0 for the rest.
inline u64 scope_key(const u8 *data, u32 scope)
{
    return scope == FLOW_SCOPE_INSTANCE ? u64(reinterpret_cast<uintptr_t>(data)) : 0;
}

// What tells the scopes apart in a memo: scope_key, and 1 (never an instance data's address) for the globals.
inline u64 memo_key(const u8 *data, u32 scope)
{
    return scope == FLOW_SCOPE_INSTANCE ? u64(reinterpret_cast<uintptr_t>(data)) : u64(scope == FLOW_SCOPE_GLOBAL);
}

// The variable a getter or setter addresses (scope 1 the globals, 0 the instance's own, any other its context's),
// from its name and scope slots' offsets (data of size bytes), inserted with a zero value when missing; null when
// its name or scope is unconnected, or without a context or globals. The memo is brought up to date.
template <class Kind>
[[gnu::noinline]] typename Kind::Stored *find_variable(const FlowInstance &instance, u32 name_at, u32 scope_at,
                                                       u32 size)
{
    if (name_at == FLOW_UNCONNECTED || scope_at == FLOW_UNCONNECTED)
        return nullptr;
    const u8 *data = instance.instance_data, *name_slot = data + name_at;
    const u32 scope = flow_read_u32(data + scope_at);
    VariableMemo &memo = memo_of<Kind>(name_slot);
    const u32 name = remember_name(memo, name_slot, size - name_at);
    typename Kind::Stored *value;
    if (scope == FLOW_SCOPE_GLOBAL) {
        FlowGlobalVariables *globals = flow_global_variables();
        if (!globals)
            return nullptr;
        value = &(globals->*Kind::global).get_or_insert(name);
    } else {
        if (!instance.context)
            return nullptr;
        value = &FlowCallbackContext::scoped_variables(instance.context->*Kind::store, scope_key(data, scope))
                     .get_or_insert(name);
    }
    if (memo.mask[0]) {
        memo.context = instance.context;
        memo.key = memo_key(data, scope);
        memo.value = value;
        // Read after the inserts above, which move it.
        memo.generation = flow_variables_generation();
    }
    return value;
}

// find_variable when the memo answers for a name slot: its text the remembered one, the context and scope those
// the value was found for, and no variable map changed since (an empty entry's count, 0, never matches). False,
// leaving out alone, otherwise.
template <class Kind>
[[gnu::always_inline]] inline bool remembered_variable(const FlowInstance &instance, u32 name_at, u32 scope_at,
                                                       u32 size, typename Kind::Stored *&out)
{
    if (name_at == FLOW_UNCONNECTED || scope_at == FLOW_UNCONNECTED || size - name_at < 4 + MEMO_TEXT)
        return false;
    const u8 *data = instance.instance_data, *name_slot = data + name_at;
    const u64 key = memo_key(data, flow_read_u32(data + scope_at));
    const VariableMemo &memo = memo_of<Kind>(name_slot);
    u64 a, b;
    std::memcpy(&a, name_slot + 4, 8);
    std::memcpy(&b, name_slot + 12, 8);
    const u64 differs = ((a & memo.mask[0]) ^ memo.text[0]) | ((b & memo.mask[1]) ^ memo.text[1]) |
                        (reinterpret_cast<uintptr_t>(memo.context) ^ reinterpret_cast<uintptr_t>(instance.context)) |
                        (memo.key ^ key) | (memo.generation ^ flow_variables_generation());
    if (differs)
        return false;
    out = static_cast<typename Kind::Stored *>(memo.value);
    return true;
}

// How each kind moves between its slot and its store.
struct BoolKind {
    using Stored = u8;
    static constexpr auto store = &FlowVariableStores::bool_variables;
    static constexpr auto global = &FlowGlobalVariables::bool_variables;
    static constexpr u32 size = 4, read_size = 4;
    static void write_default(void *slot) { write_flow_slot<u32>(slot, 0); }
    static void get(const Stored &stored, void *slot) { write_flow_slot<u32>(slot, stored ? 1u : 0u); }
    static void set(const FlowInstance &, const void *slot, Stored &stored) { stored = flow_read_u32(slot) != 0; }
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
    // The slot lies inside the data: it is never null.
    static void set(const FlowInstance &, const void *slot, Stored &stored) { std::memcpy(&stored, slot, sizeof(T)); }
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

// Getters and setters are action routines: their slots come as offsets into the instance data, each either
// unconnected or leaving at least 4 bytes of data. A value longer than the data left at its slot counts as
// unconnected.
template <u32 BYTES> inline bool holds(u32 offset, u32 size)
{
    return offset != FLOW_UNCONNECTED && (BYTES <= 4 || size - offset >= BYTES);
}

// Whether the first output event has targets. Most setters' lists are empty, so the list is looked at here, and
// before the value is stored, which the compiler cannot tell apart from the resource.
[[gnu::always_inline]] inline bool done_connected(const FlowResource *resource, const FlowNodeContext *context)
{
    const u64 at = u64(context->output_events - resource->bytes());
    return context->output_events && at + 4 <= resource->checked_size() && flow_read_u32(context->output_events) != 0;
}

template <class Kind> [[gnu::noinline]] void read_variable(FlowInstance *instance, const u8 *offsets)
{
    const u32 size = instance->resource->instance_template_size();
    u8 *value = instance->instance_data + flow_read_u32(offsets + 8);
    Kind::write_default(value);
    if (const typename Kind::Stored *stored =
            find_variable<Kind>(*instance, flow_read_u32(offsets), flow_read_u32(offsets + 4), size))
        Kind::get(*stored, value);
}

template <class Kind>
void read_variable_node(FlowInstance *instance, const FlowNodeContext *, const u8 *offsets, u32 count)
{
    const u32 size = instance->resource->instance_template_size();
    if (count < VARIABLE_SLOTS || !instance->instance_data || !holds<Kind::size>(flow_read_u32(offsets + 8), size))
        return;
    typename Kind::Stored *stored;
    if (!remembered_variable<Kind>(*instance, flow_read_u32(offsets), flow_read_u32(offsets + 4), size, stored))
        [[unlikely]]
        return read_variable<Kind>(instance, offsets);
    Kind::get(*stored, instance->instance_data + flow_read_u32(offsets + 8));
}

template <class Kind>
[[gnu::noinline]] void write_variable(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets)
{
    typename Kind::Stored *stored = find_variable<Kind>(*instance, flow_read_u32(offsets + 4),
                                                        flow_read_u32(offsets + 8),
                                                        instance->resource->instance_template_size());
    if (!stored)
        return;
    const bool done = done_connected(instance->resource, context);
    Kind::set(*instance, instance->instance_data + flow_read_u32(offsets), *stored);
    if (done)
        instance->fire_output_list(context->output_events, 0);
}

// Everything the setter needs is looked at in a straight line; anything the memo does not answer goes the whole
// way.
template <class Kind>
void write_variable_node(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const FlowResource *resource = instance->resource;
    const u32 size = resource->instance_template_size();
    if (count < VARIABLE_SLOTS || context->input_event != 0 || !instance->instance_data ||
        !holds<Kind::read_size>(flow_read_u32(offsets), size))
        return;
    typename Kind::Stored *stored;
    if (!remembered_variable<Kind>(*instance, flow_read_u32(offsets + 4), flow_read_u32(offsets + 8), size, stored))
        [[unlikely]]
        return write_variable<Kind>(instance, context, offsets);
    const bool done = done_connected(resource, context);
    Kind::set(*instance, instance->instance_data + flow_read_u32(offsets), *stored);
    if (done)
        instance->fire_output_list(context->output_events, 0);
}

} // namespace flow_variable_nodes_detail

void register_flow_variable_nodes()
{
    namespace d = flow_variable_nodes_detail;
    namespace t = flow_variable_node_types;
    set_flow_node_action(t::GET_BOOL_VARIABLE, d::read_variable_node<d::BoolKind>);
    set_flow_node_action(t::SET_BOOL_VARIABLE, d::write_variable_node<d::BoolKind>);
    set_flow_node_action(t::GET_FLOAT_VARIABLE, d::read_variable_node<d::FloatKind>);
    set_flow_node_action(t::SET_FLOAT_VARIABLE, d::write_variable_node<d::FloatKind>);
    set_flow_node_action(t::GET_VECTOR3_VARIABLE, d::read_variable_node<d::Vector3Kind>);
    set_flow_node_action(t::SET_VECTOR3_VARIABLE, d::write_variable_node<d::Vector3Kind>);
    set_flow_node_action(t::GET_QUATERNION_VARIABLE, d::read_variable_node<d::QuaternionKind>);
    set_flow_node_action(t::SET_QUATERNION_VARIABLE, d::write_variable_node<d::QuaternionKind>);
    set_flow_node_action(t::GET_STRING_VARIABLE, d::read_variable_node<d::StringKind>);
    set_flow_node_action(t::SET_STRING_VARIABLE, d::write_variable_node<d::StringKind>);
    set_flow_node_action(t::GET_INT_VARIABLE_A, d::read_variable_node<d::IntAKind>);
    set_flow_node_action(t::SET_INT_VARIABLE_A, d::write_variable_node<d::IntAKind>);
    set_flow_node_action(t::GET_ID_VARIABLE, d::read_variable_node<d::IdKind>);
    set_flow_node_action(t::SET_ID_VARIABLE, d::write_variable_node<d::IdKind>);
    set_flow_node_action(t::GET_INT_VARIABLE_B, d::read_variable_node<d::IntBKind>);
    set_flow_node_action(t::SET_INT_VARIABLE_B, d::write_variable_node<d::IntBKind>);
}

void unregister_flow_variable_nodes() {}

} // namespace ironfern
