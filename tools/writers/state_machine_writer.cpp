/*
 * Turns state machine descriptions into a flat byte stream, and builds the two kinds of data such
 * a machine carries inside it: the pose-modifier blob and expression code words. The machine
 * itself has no offsets to its parts; a reader finds each field only by having read everything
 * before it, so the order and width of the writes are the format. The modifier blob is different,
 * with an offset list ahead of records of two sizes. Its bytes can be handed to the machine as
 * modifier_data.
 */
#include "writers/state_machine_writer.h"

#include <cstring>

namespace ironfern::test {
namespace state_machine_writer_detail {

// Appends exactly sizeof(T) raw bytes, so the argument's type sets the width in the file: a u8
// takes one byte and nothing realigns what follows. T must be trivially copyable.
template <class T> void put(std::vector<u8> &out, T value)
{
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// An empty array is still written, as a count of 0.
template <class T> void put_array(std::vector<u8> &out, const std::vector<T> &values)
{
    put(out, u32(values.size()));
    for (const T &v : values)
        put(out, v);
}

// Moving a write or changing a field's type shifts everything after it in the resource.
void put_state(std::vector<u8> &out, const StateMachineStateDesc &s)
{
    put(out, s.name);
    put(out, s.kind);
    put_array(out, s.clips);
    put_array(out, s.clip_weights);
    put(out, s.selection_mode);
    put(out, s.loop);
    put(out, s.blend_mode);
    put(out, u32(s.handlers.size()));
    // Nested structs go out field by field to keep their padding out of the file: a handler is 4 +
    // 4 + 1 = 9 bytes, though it takes more in memory.
    for (const StateMachineHandlerDesc &h : s.handlers) {
        put(out, h.event);
        put(out, h.index);
        put(out, h.guarded);
    }
    put(out, u32(s.transitions.size()));
    for (const StateMachineTransitionDesc &t : s.transitions) {
        put(out, t.target);
        put(out, t.blend_time);
        put(out, t.kind);
        put(out, t.clip_event);
    }
    put(out, u32(s.guards.size()));
    // A guard has its own inner count, and each of its ranges takes 3 * 4 + 2 = 14 bytes.
    for (const StateMachineGuardDesc &g : s.guards) {
        put(out, g.code_offset);
        put(out, u32(g.ranges.size()));
        for (const StateMachineRangeDesc &r : g.ranges) {
            put(out, r.transition);
            put(out, r.low);
            put(out, r.high);
            put(out, r.low_exclusive);
            put(out, r.high_exclusive);
        }
    }
    put(out, u32(s.timed_events.size()));
    for (const StateMachineTimedEventDesc &e : s.timed_events) {
        put(out, e.time);
        put(out, e.event);
        put(out, e.kind);
    }
    put(out, s.end_event);
    put(out, s.end_lead_time);
    put_array(out, s.code);
    put_array(out, s.weight_expressions);
    put(out, s.speed_expression);
    put(out, s.root_mode);
    put(out, s.bone_mode);
    put(out, s.blend_set);
    put_array(out, s.modifiers);
    put(out, s.time_variable);
    put(out, s.layer_suppression_mask);
    put(out, s.ragdoll_set);
}

} // namespace state_machine_writer_detail

namespace smw = state_machine_writer_detail;

std::vector<u8> write_state_machine(const StateMachineDesc &desc)
{
    std::vector<u8> out;
    smw::put(out, u32(desc.layers.size()));
    for (const StateMachineLayerDesc &layer : desc.layers) {
        smw::put(out, u32(layer.states.size()));
        for (const StateMachineStateDesc &s : layer.states)
            smw::put_state(out, s);
        // Comes after the states, so it is found only once all of them have been read.
        smw::put(out, layer.default_state);
    }
    smw::put_array(out, desc.event_names);
    smw::put_array(out, desc.variable_names);
    smw::put_array(out, desc.variable_defaults);
    smw::put(out, u32(desc.blend_sets.size()));
    for (const std::vector<f32> &weights : desc.blend_sets)
        smw::put_array(out, weights);
    smw::put_array(out, desc.constraint_target_names);
    smw::put(out, u32(desc.constraint_target_positions.size()));
    for (const StateMachinePositionDesc &p : desc.constraint_target_positions) {
        smw::put(out, p.x);
        smw::put(out, p.y);
        smw::put(out, p.z);
    }
    // The elements are bytes, so the count here is the blob's size in bytes.
    smw::put_array(out, desc.modifier_data);
    smw::put(out, u32(desc.ragdoll_sets.size()));
    for (const StateMachineRagdollDesc &set : desc.ragdoll_sets) {
        smw::put_array(out, set.dynamic_actors);
        smw::put_array(out, set.kinematic_actors);
    }
    return out;
}

// Offsets count from the start of the blob. For kinds 1 and 0 the count and list take 4 + 2 * 4 =
// 12 bytes, so the records are at 12 and 12 + 16 = 28, and the blob ends at 40.
std::vector<u8> write_pose_modifiers(const std::vector<PoseModifierDesc> &modifiers)
{
    std::vector<u8> out;
    smw::put(out, u32(modifiers.size()));
    u32 offset = 4 + 4 * u32(modifiers.size());
    for (const PoseModifierDesc &m : modifiers) {
        smw::put(out, offset);
        // Must match what the second loop writes: four words for kind 1, three for any other kind.
        offset += m.kind == 1 ? 16 : 12;
    }
    for (const PoseModifierDesc &m : modifiers) {
        smw::put(out, m.kind);
        smw::put(out, m.blend_set);
        smw::put(out, m.constraint_target);
        if (m.kind == 1)
            smw::put(out, m.end_bone);
    }
    return out;
}

// A constant is its own bit pattern, so 1.0 becomes 0x3f800000.
u32 expression_constant(f32 value)
{
    u32 word;
    std::memcpy(&word, &value, 4);
    return word;
}

// Variables and operators use bit patterns with all exponent bits set, which no finite constant
// has. The index or opcode must fit in the low 20 bits, which both tags leave clear: variable 3 is
// 0x7f900003, but an opcode of 0x100000 would read as variable 0.
u32 expression_variable(u32 index) { return 0x7f900000u | index; }
u32 expression_operator(u32 opcode) { return 0x7f800000u | opcode; }

} // namespace ironfern::test
