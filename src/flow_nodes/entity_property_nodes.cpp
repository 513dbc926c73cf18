#include "entity/component_manager.h"
#include "entity/entity_component_registry.h"
#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow/flow_value.h"
#include "flow_nodes/entity_nodes.h"
#include "flow_nodes/flow_slot_bounds.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/math_types.h"
#include "foundation/temp_allocator.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ironfern {
namespace entity_property_nodes_detail {

EntityComponentRegistry *g_registry = nullptr;

enum class Kind : u32 { Bool, Float, Quaternion, String, Vector };
const char *const KIND_TEXT[] = {"bool", "float", "quaternion", "string", "vector"};

// The component slot: a hashed IdString64 (text null), or a text hashed here. Its key is the id's upper half. False
// when the slot cannot hold what its flag claims.
struct ComponentName {
    u64 id = 0;
    const char *text = nullptr;
    char spare[FLOW_STRING_CAPACITY];

    // What messages print: the text, or the id.
    const char *printable(char (&out)[FLOW_STRING_CAPACITY]) const
    {
        if (text)
            return text;
        std::snprintf(out, sizeof out, "#ID[%016llx]", (unsigned long long)id);
        return out;
    }
};

// Slot texts seldom change between runs of a node, so what they hash to is remembered by the text's address in a
// small direct-mapped table. An entry answers only while the first 32 bytes at that address are the ones it was made
// from and hold the terminator, so a changed text (or another flow's data at a reused address) is hashed afresh;
// longer texts are always hashed.
struct HashMemo {
    const char *text = nullptr;
    u64 head[4] = {};
    u64 hash = 0;
};
constexpr u32 HASH_MEMO_SIZE = 64;
constexpr u32 MEMO_HEAD = sizeof(HashMemo::head);

u64 component_hash(const char *text) { return IdString64(text).id; }
u64 property_path_key(const char *text) { return property_key_from_path(text); }

// The text of a string slot that fits in the instance data, with its hash: read in place when it ends inside its 128
// bytes (it almost always does), else a bounded copy into spare.
template <u64 (*HASH)(const char *)>
const char *hashed_slot_text(const void *slot, char (&spare)[FLOW_STRING_CAPACITY], u64 &out_hash)
{
    static HashMemo memo[HASH_MEMO_SIZE];
    const char *text = static_cast<const char *>(slot) + 4;
    HashMemo &entry = memo[(reinterpret_cast<uintptr_t>(text) >> 2) & (HASH_MEMO_SIZE - 1)];
    u64 head[4];
    std::memcpy(head, text, MEMO_HEAD);
    if (entry.text == text && ((head[0] ^ entry.head[0]) | (head[1] ^ entry.head[1]) | (head[2] ^ entry.head[2]) |
                               (head[3] ^ entry.head[3])) == 0) [[likely]] {
        out_hash = entry.hash;
        return text;
    }
    if (!std::memchr(text, 0, FLOW_STRING_CAPACITY)) {
        read_flow_text(slot, spare);
        out_hash = HASH(spare);
        return spare;
    }
    out_hash = HASH(text);
    if (std::memchr(head, 0, MEMO_HEAD)) {
        entry.text = text;
        std::memcpy(entry.head, head, MEMO_HEAD);
        entry.hash = out_hash;
    }
    return text;
}

bool read_component(const FlowInstance *instance, const void *slot, u32 &out_key, ComponentName &name)
{
    if (!flow_slot_fits(instance, slot, sizeof(FlowId64)))
        return false;
    FlowId64 value;
    std::memcpy(&value, slot, sizeof value);
    name.id = value.id;
    name.text = nullptr;
    if (value.hashed == 0) {
        if (!flow_slot_fits(instance, slot, sizeof(FlowString)))
            return false;
        name.text = hashed_slot_text<component_hash>(slot, name.spare, name.id);
    }
    out_key = u32(name.id >> 32);
    return true;
}

// The property path's text and key; null when the slot does not hold a whole string.
const char *read_path(const FlowInstance *instance, const void *slot, char (&spare)[FLOW_STRING_CAPACITY], u32 &out_key)
{
    if (!flow_slot_fits(instance, slot, sizeof(FlowString)))
        return nullptr;
    u64 key;
    const char *text = hashed_slot_text<property_path_key>(slot, spare, key);
    out_key = u32(key);
    return text;
}

u32 value_bytes(Kind kind)
{
    switch (kind) {
    case Kind::Quaternion: return sizeof(Quaternion);
    case Kind::Vector: return sizeof(Vector3);
    case Kind::String: return sizeof(FlowString);
    default: return 4;
    }
}

void reset_value(const FlowInstance *instance, void *slot, Kind kind)
{
    switch (kind) {
    case Kind::Bool:
    case Kind::Float: write_flow_slot<u32>(slot, 0); break;
    case Kind::Quaternion: write_wide_flow_slot(instance, slot, Quaternion::identity()); break;
    case Kind::Vector: write_wide_flow_slot(instance, slot, Vector3{0.0f, 0.0f, 0.0f}); break;
    case Kind::String: write_flow_text(instance, slot, ""); break;
    }
}

// What a node's slots lead to: its component's manager and instance, and the key of its path; the component's name
// and the path text for the message when the entity lacks the component.
struct Target {
    ComponentManager *manager = nullptr;
    u32 instance = 0;
    u32 path_key = 0;
    const char *path = nullptr;
    ComponentName component;
    char path_spare[FLOW_STRING_CAPACITY];
};
enum class Resolved { Nothing, Missing, Found };

// A node run again and again with the same texts on the same entity finds the same component: the last answer is
// remembered by the component slot's address, and taken while both slots' texts, their instance data and the entity
// are those it came from and nothing that component_layout_changes counts (registries, managers, entity handles, the
// registry bound here) changed since. The instance is kept too when its manager counts its layout changes, else
// looked up again. Only texts that end within their first 32 bytes are remembered (a hashed component name is looked
// up each time); texts that end within the first two words compared (most names) are compared in those alone.
struct ResolutionMemo {
    const u8 *component_slot = nullptr;
    const u8 *path_slot = nullptr;
    const u8 *data = nullptr;
    u64 size = 0;
    u64 component_head[5] = {};
    u64 path_head[4] = {};
    ComponentManager *manager = nullptr;
    u32 layout = 0;
    Entity entity = NO_ENTITY;
    u32 id = 0;
    u32 instance = 0;
    u32 path_key = 0;
    // Both texts end within the first two words compared.
    bool short_texts = false;
    bool instance_kept = false;
    // Both: the common case, told by one test.
    bool short_and_kept = false;
};
constexpr u32 RESOLUTION_MEMO_SIZE = 64;
constexpr u32 SHORT_WORDS = 2;
ResolutionMemo g_resolutions[RESOLUTION_MEMO_SIZE];

template <u32 N> void load_words(const u8 *at, u64 (&out)[N]) { std::memcpy(out, at, sizeof out); }
// Whether the words [FROM, TO) at `at` are those remembered, word by word without a copy.
template <u32 FROM, u32 TO, u32 N> bool same_words(const u8 *at, const u64 (&remembered)[N])
{
    static_assert(TO <= N);
    u64 differ = 0;
#pragma GCC unroll 8
    for (u32 i = FROM; i < TO; ++i) {
        u64 word;
        std::memcpy(&word, at + 8 * i, 8);
        differ |= word ^ remembered[i];
    }
    return differ == 0;
}

ResolutionMemo &resolution_memo(uintptr_t component_slot)
{
    return g_resolutions[(component_slot >> 2) & (RESOLUTION_MEMO_SIZE - 1)];
}

[[gnu::noinline]] bool same_long_texts(const u8 *component_slot, const u8 *path_slot, const ResolutionMemo &memo)
{
    return same_words<SHORT_WORDS, 5>(component_slot, memo.component_head) &&
           same_words<SHORT_WORDS, 4>(path_slot + 4, memo.path_head);
}

// The remembered answer for the slots at these addresses (not yet known to lie in the data: a memo is made only
// for slots that held whole strings in the data and size it names) and the entity, when it still holds.
[[gnu::always_inline]] inline bool remembered(const FlowInstance *instance, const ResolutionMemo &memo,
                                              uintptr_t component_at, uintptr_t path_at, Entity entity, Target &out)
{
    const auto *component_slot = reinterpret_cast<const u8 *>(component_at);
    const auto *path_slot = reinterpret_cast<const u8 *>(path_at);
    // A memo is made only with a registry bound, and binding another one (or none) is counted.
    if (memo.component_slot != component_slot || memo.path_slot != path_slot || memo.entity != entity ||
        memo.data != instance->instance_data || memo.layout != component_layout_changes() ||
        memo.size != instance->resource->instance_template_size() ||
        !same_words<0, SHORT_WORDS, 5>(component_slot, memo.component_head) ||
        !same_words<0, SHORT_WORDS, 4>(path_slot + 4, memo.path_head))
        return false;
    out.manager = memo.manager;
    out.path_key = memo.path_key;
    if (memo.short_and_kept) [[likely]] {
        out.instance = memo.instance;
        return true;
    }
    if (!memo.short_texts && !same_long_texts(component_slot, path_slot, memo))
        return false;
    out.instance = memo.instance_kept ? memo.instance : memo.manager->lookup(entity, memo.id);
    return true;
}

// Nothing when the slots cannot be read (silently), Missing when the entity has no such component.
[[gnu::noinline]] Resolved look_up(const FlowInstance *instance, void **slots, Entity entity, Target &out)
{
    const auto *component_slot = static_cast<const u8 *>(slots[1]), *path_slot = static_cast<const u8 *>(slots[2]);
    ResolutionMemo &memo = resolution_memo(reinterpret_cast<uintptr_t>(component_slot));
    u32 key = 0;
    if (!read_component(instance, component_slot, key, out.component) ||
        !(out.path = read_path(instance, path_slot, out.path_spare, out.path_key)))
        return Resolved::Nothing;
    const ComponentInstanceRef found = g_registry ? g_registry->find_by_name(entity, key) : ComponentInstanceRef{};
    if (!found.manager || found.id == 0)
        return Resolved::Missing;
    out.manager = found.manager;
    out.instance = found.manager->lookup(entity, found.id);
    // Remembered only for texts read in place that end within the words compared.
    const char *component_text = reinterpret_cast<const char *>(component_slot) + 4;
    if (out.component.text == component_text && out.path == reinterpret_cast<const char *>(path_slot) + 4 &&
        std::memchr(component_text, 0, 32) && std::memchr(out.path, 0, 32)) {
        memo.component_slot = component_slot;
        memo.path_slot = path_slot;
        memo.data = instance->instance_data;
        memo.size = instance->resource->instance_template_size();
        load_words(component_slot, memo.component_head);
        load_words(path_slot + 4, memo.path_head);
        memo.short_texts =
            std::memchr(component_text, 0, 8 * SHORT_WORDS - 4) && std::memchr(out.path, 0, 8 * SHORT_WORDS);
        memo.layout = component_layout_changes();
        memo.manager = found.manager;
        memo.entity = entity;
        memo.id = found.id;
        memo.instance = out.instance;
        memo.instance_kept = found.manager->counts_layout_changes();
        memo.short_and_kept = memo.short_texts && memo.instance_kept;
        memo.path_key = out.path_key;
    }
    return Resolved::Found;
}

[[gnu::always_inline]] inline Resolved resolve(const FlowInstance *instance, void **slots, Entity entity, Target &out)
{
    const auto component_at = reinterpret_cast<uintptr_t>(slots[1]), path_at = reinterpret_cast<uintptr_t>(slots[2]);
    if (remembered(instance, resolution_memo(component_at), component_at, path_at, entity, out)) [[likely]]
        return Resolved::Found;
    return look_up(instance, slots, entity, out);
}

// Only a value of the kind the node reads is copied: a number or a text read as an array would be an address.
void copy_value(const FlowInstance *instance, void *slot, Kind kind, const PropertyValue &value)
{
    switch (kind) {
    case Kind::Bool:
    case Kind::Float:
        if (value.type == PropertyType::Bool || value.type == PropertyType::Float)
            write_flow_slot<u32>(slot, value.bits);
        break;
    case Kind::Quaternion:
        if (value.type == PropertyType::FloatArray && value.floats && value.count >= 4) {
            Quaternion q;
            std::memcpy(&q, value.floats, sizeof q);
            write_wide_flow_slot(instance, slot, q);
        }
        break;
    case Kind::Vector:
        if (value.type == PropertyType::FloatArray && value.floats && value.count >= 3) {
            Vector3 v;
            std::memcpy(&v, value.floats, sizeof v);
            write_wide_flow_slot(instance, slot, v);
        }
        break;
    case Kind::String:
        if (value.type == PropertyType::String && value.text)
            write_flow_text(instance, slot, value.text);
        break;
    }
}

// The property of the found instance into the slot.
template <Kind KIND>
[[gnu::always_inline]] inline void read_property(FlowInstance *instance, void *slot, const Target &target)
{
    TempAllocator temp;
    const PropertyValue value = target.manager->get_property(target.instance, target.path_key, temp);
    copy_value(instance, slot, KIND, value);
}

template <Kind KIND>
[[gnu::always_inline]] inline void get_property(FlowInstance *instance, const FlowNodeContext *, void **slots,
                                                u32 count)
{
    if (count < 4)
        return;
    reset_value(instance, slots[3], KIND);
    const Entity entity = read_flow_slot<u32>(slots[0]);
    if (!slots[0] || entity == NO_ENTITY)
        return;
    Target target;
    const Resolved resolved = resolve(instance, slots, entity, target);
    if (resolved == Resolved::Nothing)
        return;
    if (resolved == Resolved::Missing) {
        char name[FLOW_STRING_CAPACITY];
        log_error("Flow", format_message("Couldn't find entity component `%s` when trying to get %s property `%s`",
                                         target.component.printable(name), KIND_TEXT[u32(KIND)], target.path));
        return;
    }
    read_property<KIND>(instance, slots[3], target);
}

// The value as the missing-component message prints it.
void describe_value(Kind kind, const void *slot, char (&out)[256])
{
    switch (kind) {
    case Kind::Bool: std::snprintf(out, sizeof out, "%s", read_flow_slot<u32>(slot) ? "true" : "false"); break;
    case Kind::Float: std::snprintf(out, sizeof out, "%f", double(read_flow_slot<f32>(slot))); break;
    case Kind::Quaternion: {
        const Quaternion q = read_flow_slot<Quaternion>(slot);
        std::snprintf(out, sizeof out, "Quaternion(%f, %f, %f, %f)", double(q.x), double(q.y), double(q.z),
                      double(q.w));
        break;
    }
    case Kind::Vector: {
        const Vector3 v = read_flow_slot<Vector3>(slot);
        std::snprintf(out, sizeof out, "Vector3(%f, %f, %f)", double(v.x), double(v.y), double(v.z));
        break;
    }
    case Kind::String: {
        char text[FLOW_STRING_CAPACITY];
        read_flow_text(slot, text);
        std::snprintf(out, sizeof out, "%s", text);
        break;
    }
    }
}

// The slot's value into the property of the found instance; then output 0 fires.
template <Kind KIND>
[[gnu::always_inline]] inline void write_property(FlowInstance *instance, const FlowNodeContext *context,
                                                  const void *slot, const Target &target)
{
    PropertyValue value;
    char text[FLOW_STRING_CAPACITY];
    f32 floats[4];
    switch (KIND) {
    case Kind::Bool: value = PropertyValue::from_float(read_flow_slot<u32>(slot) ? 1.0f : 0.0f); break;
    case Kind::Float: value = PropertyValue::from_float(read_flow_slot<f32>(slot)); break;
    case Kind::String:
        read_flow_text(slot, text);
        value = PropertyValue::string(text);
        break;
    case Kind::Vector:
        std::memcpy(floats, slot, 12);
        value = PropertyValue::float_array(floats, 3);
        break;
    case Kind::Quaternion:
        std::memcpy(floats, slot, 16);
        value = PropertyValue::float_array(floats, 4);
        break;
    }
    target.manager->set_property(target.instance, target.path_key, value);
    fire_flow_output(instance, context, 0, 1);
}

template <Kind KIND>
[[gnu::always_inline]] inline void set_property(FlowInstance *instance, const FlowNodeContext *context, void **slots,
                                                u32 count)
{
    if (count < 4 || !slots[0] || !slots[3] || !flow_slot_fits(instance, slots[3], value_bytes(KIND)))
        return;
    const Entity entity = read_flow_slot<u32>(slots[0]);
    if (entity == NO_ENTITY)
        return;
    Target target;
    const Resolved resolved = resolve(instance, slots, entity, target);
    if (resolved == Resolved::Nothing)
        return;
    if (resolved == Resolved::Missing) {
        char value[256], name[FLOW_STRING_CAPACITY];
        describe_value(KIND, slots[3], value);
        log_error("Flow",
                  format_message("Couldn't find entity component `%s` when trying to set %s property `%s` to `%s`",
                                 target.component.printable(name), KIND_TEXT[u32(KIND)], target.path, value));
        return;
    }
    write_property<KIND>(instance, context, slots[3], target);
}

using SlotsTrigger = void (*)(FlowInstance *, const FlowNodeContext *, void **, u32);

// The trigger run from the node's slot offsets: dispatch builds no slots array for it. Offsets whose first 4 bytes
// are outside the instance data are unconnected, as they are in an array.
template <SlotsTrigger TRIGGER>
[[gnu::noinline]] void from_offsets(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets,
                                    u32 count)
{
    // Every property node reads four slots and does nothing with fewer.
    constexpr u32 SLOTS = 4;
    if (count < SLOTS)
        return;
    void *slots[SLOTS];
    const u64 size = instance->resource->instance_template_size();
    for (u32 i = 0; i < SLOTS; ++i) {
        const u64 offset = flow_read_u32(offsets + 4 * i);
        slots[i] = offset + 4 <= size ? instance->instance_data + offset : nullptr;
    }
    TRIGGER(instance, context, slots, SLOTS);
}

// A node whose slots lead where they did the last time runs from the remembered answer without a slots array;
// anything else (an unconnected or short slot, no entity, a changed text or layout) takes the whole way above.
template <Kind KIND, bool SET>
void run_property_node(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    if (count >= 4) [[likely]] {
        u8 *data = instance->instance_data;
        const u64 size = instance->resource->instance_template_size();
        const u64 entity_at = flow_read_u32(offsets), value_at = flow_read_u32(offsets + 12);
        const uintptr_t component_at = reinterpret_cast<uintptr_t>(data) + flow_read_u32(offsets + 4);
        const uintptr_t path_at = reinterpret_cast<uintptr_t>(data) + flow_read_u32(offsets + 8);
        if (entity_at + 4 <= size && value_at + (SET ? value_bytes(KIND) : 4) <= size) {
            Entity entity;
            std::memcpy(&entity, data + entity_at, sizeof entity);
            Target target;
            void *slot = data + value_at;
            if (entity != NO_ENTITY &&
                remembered(instance, resolution_memo(component_at), component_at, path_at, entity, target)) {
                if constexpr (SET) {
                    write_property<KIND>(instance, context, slot, target);
                } else {
                    reset_value(instance, slot, KIND);
                    read_property<KIND>(instance, slot, target);
                }
                return;
            }
        }
    }
    if constexpr (SET)
        from_offsets<set_property<KIND>>(instance, context, offsets, count);
    else
        from_offsets<get_property<KIND>>(instance, context, offsets, count);
}

} // namespace entity_property_nodes_detail

void bind_flow_entity_registry(EntityComponentRegistry *registry)
{
    entity_property_nodes_detail::g_registry = registry;
    // What the nodes remember came from the registry bound before.
    note_component_layout_change();
}

EntityComponentRegistry *flow_entity_registry() { return entity_property_nodes_detail::g_registry; }

void register_entity_property_nodes()
{
    namespace d = entity_property_nodes_detail;
    namespace t = entity_node_types;
    set_flow_node_action(t::GET_ENTITY_BOOL_PROPERTY, d::run_property_node<d::Kind::Bool, false>);
    set_flow_node_action(t::GET_ENTITY_FLOAT_PROPERTY, d::run_property_node<d::Kind::Float, false>);
    set_flow_node_action(t::GET_ENTITY_QUATERNION_PROPERTY, d::run_property_node<d::Kind::Quaternion, false>);
    set_flow_node_action(t::GET_ENTITY_STRING_PROPERTY, d::run_property_node<d::Kind::String, false>);
    set_flow_node_action(t::GET_ENTITY_VECTOR_PROPERTY, d::run_property_node<d::Kind::Vector, false>);
    set_flow_node_action(t::SET_ENTITY_BOOL_PROPERTY, d::run_property_node<d::Kind::Bool, true>);
    set_flow_node_action(t::SET_ENTITY_FLOAT_PROPERTY, d::run_property_node<d::Kind::Float, true>);
    set_flow_node_action(t::SET_ENTITY_QUATERNION_PROPERTY, d::run_property_node<d::Kind::Quaternion, true>);
    set_flow_node_action(t::SET_ENTITY_STRING_PROPERTY, d::run_property_node<d::Kind::String, true>);
    set_flow_node_action(t::SET_ENTITY_VECTOR_PROPERTY, d::run_property_node<d::Kind::Vector, true>);
}

void register_entity_nodes()
{
    register_entity_property_nodes();
    register_entity_transform_nodes();
    register_entity_flow_nodes();
}

void unregister_entity_nodes() {}

} // namespace ironfern
