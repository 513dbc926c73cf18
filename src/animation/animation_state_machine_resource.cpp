/*
 * Turns a stored state machine into nested arrays and refuses it when it is damaged. Loading takes
 * two passes: reading goes section by section through a Reader, which holds each count against the
 * bytes left before an array grows and keeps the first reason for failure; checking then walks the
 * filled resource and tests its indices, expressions and modifier records. Checking needs a
 * completely read resource, so it runs only when reading succeeded, and a failure in either pass
 * frees what was built. The bone fit is a separate step that reads modifier records without bounds
 * checks, so it relies on the checks having passed.
 */
#include "animation/animation_state_machine_resource.h"

#include "animation/bones_resource.h"
#include "animation/float_expression.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {
namespace state_machine_resource_detail {

// Fewest stored bytes of one element, held against the bytes left before an array is allocated.
constexpr u32 STATE_MIN_BYTES = 8 + 1 + 21 * 4;
// The state count and the default state, 4 bytes each; a layer without states takes exactly this.
constexpr u32 LAYER_MIN_BYTES = 8;
constexpr u32 HANDLER_BYTES = 9;
constexpr u32 TRANSITION_BYTES = 16;
constexpr u32 GUARD_SWITCH_MIN_BYTES = 8;
// Packed size: three 4-byte values and two flag bytes. sizeof(GuardRange) is padded to 16, so
// using it here would turn away valid data.
constexpr u32 GUARD_RANGE_BYTES = 14;
constexpr u32 TIMED_EVENT_BYTES = 12;
constexpr u32 POSITION_BYTES = 12;
constexpr u32 RAGDOLL_SET_MIN_BYTES = 8;

// Borrows the stream and adds a lasting error: once a reason is set, ok stays false even if the
// stream itself has not failed, as after a count that is too large.
class Reader {
public:
    explicit Reader(StreamReader &reader) : m_reader(reader) {}

    // A count whose elements of at least width bytes the stream still holds; the first short count keeps its
    // reason.
    bool count(u32 width, u32 &out, const char *what)
    {
        // The product is taken in 64 bits. With a width of 4, a count of 0x40000000 would wrap to
        // 0 in 32 bits and pass.
        out = m_reader.read_u32();
        if (!m_reader.failed() && u64(out) * width <= m_reader.remaining())
            return true;
        fail(what);
        return false;
    }

    // Arrays of plain 4- or 8-byte values, as one block.
    template <class T> bool block(Array<T> &out, const char *what)
    {
        u32 n = 0;
        if (!count(sizeof(T), n, what))
            return false;
        // The bytes are copied straight into the elements, so T must have the same size in memory
        // as in the stream; structs with padding are read field by field instead.
        out.resize(n);
        if (n)
            m_reader.read_bytes(out.data(), u32(n * sizeof(T)));
        return ok(what);
    }

    // Meant for use after reads that no count has covered: a failed stream gets this reason,
    // unless an earlier one is already kept.
    bool ok(const char *what)
    {
        if (m_reader.failed())
            fail(what);
        return !m_reader.failed() && !m_error;
    }
    void fail(const char *what)
    {
        if (!m_error)
            m_error = what;
    }

    StreamReader &in() { return m_reader; }
    const char *error() const { return m_error ? m_error : "the data ends early"; }

private:
    StreamReader &m_reader;
    const char *m_error = nullptr;
};

// Fields must be read in exactly the stored order, as nothing in the data marks where one begins.
// Single values are not checked one by one; the next count or the closing ok notices a stream that
// failed on them.
bool read_state(Reader &r, StateMachineState &s)
{
    StreamReader &in = r.in();
    s.name = in.read_u64();
    s.kind = in.read_u32();
    if (!r.block(s.clips, "a state's clips run past the data") ||
        !r.block(s.clip_weights, "a state's clip weights run past the data"))
        return false;
    s.selection_mode = in.read_u32();
    s.loop = in.read_u8();
    s.blend_mode = in.read_u32();
    u32 n = 0;
    if (!r.count(HANDLER_BYTES, n, "a state's event handlers run past the data"))
        return false;
    // Sized only after count has accepted n, so a damaged count cannot ask for more elements than
    // the remaining data could hold.
    s.event_handlers.resize(n);
    for (EventHandler &h : s.event_handlers) {
        h.event = in.read_u32();
        h.index = in.read_u32();
        h.guarded = in.read_u8();
    }
    if (!r.count(TRANSITION_BYTES, n, "a state's transitions run past the data"))
        return false;
    s.transitions.resize(n);
    for (StateTransition &t : s.transitions) {
        t.target = in.read_u32();
        t.blend_time = in.read_f32();
        t.kind = in.read_u32();
        t.clip_event = in.read_u32();
    }
    if (!r.count(GUARD_SWITCH_MIN_BYTES, n, "a state's guard switches run past the data"))
        return false;
    s.guard_switches.resize(n);
    for (GuardSwitch &g : s.guard_switches) {
        g.code_offset = in.read_u32();
        // The switch count above allowed only for switches without ranges, so each switch's own
        // range count is checked as it is reached.
        u32 ranges = 0;
        if (!r.count(GUARD_RANGE_BYTES, ranges, "a guard's ranges run past the data"))
            return false;
        g.ranges.resize(ranges);
        for (GuardRange &range : g.ranges) {
            range.transition = in.read_u32();
            range.low = in.read_f32();
            range.high = in.read_f32();
            range.low_exclusive = in.read_u8();
            range.high_exclusive = in.read_u8();
        }
    }
    if (!r.count(TIMED_EVENT_BYTES, n, "a state's timed events run past the data"))
        return false;
    s.timed_events.resize(n);
    for (TimedEvent &e : s.timed_events) {
        e.time = in.read_f32();
        e.event = in.read_u32();
        e.kind = in.read_u32();
    }
    s.end_event = in.read_u32();
    s.end_lead_time = in.read_f32();
    // Code is stored as 32-bit words, and the offsets of guard, weight and speed expressions count
    // those words, not bytes.
    if (!r.block(s.code, "a state's code runs past the data") ||
        !r.block(s.weight_expressions, "a state's weight expressions run past the data"))
        return false;
    s.speed_expression = in.read_u32();
    s.root_mode = in.read_u32();
    s.bone_mode = in.read_u32();
    s.blend_set = in.read_u32();
    if (!r.block(s.modifiers, "a state's modifiers run past the data"))
        return false;
    s.time_variable = in.read_u32();
    s.layer_suppression_mask = in.read_u32();
    s.ragdoll_set = in.read_u32();
    return r.ok("a state runs past the data");
}

// With none_allowed, STATE_MACHINE_NONE passes even when count is 0; without it, a count of 0
// refuses every index.
bool within(u32 index, u32 count, bool none_allowed)
{
    return index < count || (none_allowed && index == STATE_MACHINE_NONE);
}

bool expression_sound(const StateMachineState &s, u32 offset, u32 variables, const char *&out_error)
{
    // Must come before the call below, where size - offset would otherwise wrap to a huge length.
    // With 10 words of code, offset 7 hands over the last 3 words and offset 10 is refused; empty
    // code refuses every offset.
    if (offset >= s.code.size()) {
        out_error = "an expression starts outside its state's code";
        return false;
    }
    u32 depth = 0;
    if (!check_float_expression(s.code.data() + offset, s.code.size() - offset, variables, &depth, &out_error))
        return false;
    // A well-formed expression can still go too deep for the fixed stack. A depth of exactly 32
    // passes.
    if (depth > STATE_MACHINE_STACK_SIZE) {
        out_error = "an expression needs more than 32 stack entries";
        return false;
    }
    return true;
}

// Holds one state's indices against what they point into: its own transitions, guards and code,
// its layer's states, and the machine's shared tables. check_modifiers must have passed first, and
// the first fault ends the check.
bool check_state(const AnimationStateMachineResource &m, u32 layer_states, const StateMachineState &s,
                 const char *&out_error)
{
    const u32 variables = m.variable_names.size();
    for (const EventHandler &h : s.event_handlers) {
        // The guarded flag decides which array the index refers to. With 3 transitions and 1 guard
        // switch, index 2 passes unguarded but is refused when guarded.
        if (!within(h.index, h.guarded ? s.guard_switches.size() : s.transitions.size(), false)) {
            out_error = "an event handler names a transition or guard the state does not have";
            return false;
        }
    }
    for (const StateTransition &t : s.transitions) {
        // Targets are positions within the same layer, so a transition cannot cross into another
        // one.
        if (t.target >= layer_states) {
            out_error = "a transition leads to a state outside its layer";
            return false;
        }
    }
    for (const GuardSwitch &g : s.guard_switches) {
        if (!expression_sound(s, g.code_offset, variables, out_error))
            return false;
        for (const GuardRange &range : g.ranges) {
            // A range may deliberately lead nowhere, so none passes here, unlike in an event
            // handler.
            if (!within(range.transition, s.transitions.size(), true)) {
                out_error = "a guard range names a transition the state does not have";
                return false;
            }
        }
    }
    // Every state's speed is evaluated on entry, whatever it plays.
    if (!expression_sound(s, s.speed_expression, variables, out_error))
        return false;
    const u32 clips = s.clips.size();
    switch (s.kind) {
    case STATE_CLIP:
        // A single clip leaves nothing to choose, so its weights are not looked at; three clips
        // need exactly three weights.
        if (clips == 0 || (clips > 1 && s.clip_weights.size() != clips)) {
            out_error = "a clip state needs a clip, and a cumulative weight per clip when it has several";
            return false;
        }
        break;
    case STATE_BLEND:
        if (clips == 0 || clips > STATE_MACHINE_MAX_BLEND_CLIPS || s.weight_expressions.size() != clips) {
            out_error = "a blend state needs 1 to 32 clips and a weight expression per clip";
            return false;
        }
        // Each offset starts its own expression in the shared code array, so each is checked
        // separately.
        for (u32 offset : s.weight_expressions)
            if (!expression_sound(s, offset, variables, out_error))
                return false;
        break;
    case STATE_VARIABLE_TIMED:
        // time_variable is tested for this kind only; in other kinds any value passes.
        if (clips == 0 || s.time_variable >= variables) {
            out_error = "a variable-timed state needs a clip and a variable of the machine";
            return false;
        }
        break;
    case STATE_RAGDOLL:
        if (!within(s.ragdoll_set, m.ragdoll_sets.size(), true)) {
            out_error = "a ragdoll state names a ragdoll set the machine does not have";
            return false;
        }
        break;
    default: break;
    }
    if (!within(s.blend_set, m.blend_sets.size(), true)) {
        out_error = "a state names a blend set the machine does not have";
        return false;
    }
    // This count is the first word of the modifier data, which check_modifiers has already held
    // against the data's size.
    const u32 modifiers = m.modifier_count();
    for (u32 i : s.modifiers) {
        if (i >= modifiers) {
            out_error = "a state names a pose modifier the machine does not have";
            return false;
        }
    }
    return true;
}

// Copies the bytes because a record may start at any offset, where a direct u32 read could be
// misaligned. Nothing is bounded here: the caller must know that 4 bytes exist at offset.
u32 read_word(const Array<u8> &bytes, u64 offset)
{
    u32 value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// The data opens with a count and that many u32 offsets, each leading from the start of the data
// to a record. Once this passes, modifier_offset and reads of the known records stay inside the
// data.
bool check_modifiers(const AnimationStateMachineResource &m, const char *&out_error)
{
    const Array<u8> &data = m.modifier_data;
    if (data.empty())
        return true;
    if (data.size() < 4) {
        out_error = "the pose modifier data is shorter than its count";
        return false;
    }
    const u32 count = read_word(data, 0);
    // Two modifiers need 4 + 4 * 2 = 12 bytes for count and offsets. In 32 bits a count of
    // 0x40000000 would wrap the sum to 4 and pass.
    if (4 + 4 * u64(count) > data.size()) {
        out_error = "the pose modifier offsets run past the modifier data";
        return false;
    }
    for (u32 i = 0; i < count; ++i) {
        const u64 offset = read_word(data, 4 + 4 * u64(i));
        // The kind word must be readable before the record's full size is known. As offset is 64
        // bits wide, 0xfffffffe + 4 does not wrap.
        if (offset + 4 > data.size()) {
            out_error = "a pose modifier lies outside the modifier data";
            return false;
        }
        const u32 kind = read_word(data, offset);
        if (kind != POSE_MODIFIER_REACH && kind != POSE_MODIFIER_AIM)
            continue;
        const u32 bytes = kind == POSE_MODIFIER_AIM ? AIM_MODIFIER_BYTES : REACH_MODIFIER_BYTES;
        if (offset + bytes > data.size()) {
            out_error = "a pose modifier lies outside the modifier data";
            return false;
        }
        // Both kinds hold these two words at bytes 4 and 8, and neither may be none. The aim's
        // fourth word depends on the bones and waits for state_machine_fits_bones.
        if (read_word(data, offset + 4) >= m.blend_sets.size() ||
            read_word(data, offset + 8) >= m.constraint_target_names.size()) {
            out_error = "a pose modifier names a blend set or constraint target the machine does not have";
            return false;
        }
    }
    return true;
}

} // namespace state_machine_resource_detail

namespace smr = state_machine_resource_detail;

StateMachineState::StateMachineState(Allocator &allocator)
    : clips(allocator), clip_weights(allocator), event_handlers(allocator), transitions(allocator),
      guard_switches(allocator), timed_events(allocator), code(allocator), weight_expressions(allocator),
      modifiers(allocator)
{}

AnimationStateMachineResource::AnimationStateMachineResource(Allocator &allocator)
    : layers(allocator), event_names(allocator), variable_names(allocator), variable_defaults(allocator),
      blend_sets(allocator), constraint_target_names(allocator), constraint_target_positions(allocator),
      modifier_data(allocator), ragdoll_sets(allocator)
{}

u32 AnimationStateMachineResource::modifier_count() const
{
    // Below 4 bytes there is no count word to read. The value is only proven to match the data
    // once check_modifiers has passed.
    return modifier_data.size() < 4 ? 0 : smr::read_word(modifier_data, 0);
}

// Needs i below modifier_count and checked data. The offset of modifier 2 is stored at byte 4 + 4
// * 2 = 12.
u32 AnimationStateMachineResource::modifier_offset(u32 i) const { return smr::read_word(modifier_data, 4 + 4 * u64(i)); }

// ok carries through the sections: after the first failure the rest are skipped and their arrays
// stay as they were. out may then be partly filled, and the caller still has to free it. out_error
// is written only on failure.
bool read_animation_state_machine(StreamReader &reader, AnimationStateMachineResource &out, const char *&out_error)
{
    smr::Reader r(reader);
    u32 n = 0;
    bool ok = r.count(smr::LAYER_MIN_BYTES, n, "the layers run past the data");
    if (ok) {
        out.layers.resize(n);
        for (StateMachineLayer &layer : out.layers) {
            u32 states = 0;
            if (!r.count(smr::STATE_MIN_BYTES, states, "a layer's states run past the data")) {
                ok = false;
                break;
            }
            layer.states.resize(states);
            for (StateMachineState &s : layer.states)
                if (!(ok = smr::read_state(r, s)))
                    break;
            // The break above leaves only the state loop; this one leaves the layer loop too, so
            // no default state is read from a wrong position.
            if (!ok)
                break;
            layer.default_state = reader.read_u32();
        }
    }
    // The last count sets n for the blend sets below. Each takes at least 4 bytes, since even an
    // empty set stores its own count.
    ok = ok && r.block(out.event_names, "the event names run past the data") &&
         r.block(out.variable_names, "the variable names run past the data") &&
         r.block(out.variable_defaults, "the variable defaults run past the data") &&
         r.count(4, n, "the blend sets run past the data");
    if (ok) {
        out.blend_sets.resize(n);
        for (Array<f32> &weights : out.blend_sets)
            if (!(ok = r.block(weights, "a blend set runs past the data")))
                break;
    }
    ok = ok && r.block(out.constraint_target_names, "the constraint target names run past the data") &&
         r.count(smr::POSITION_BYTES, n, "the constraint target positions run past the data");
    if (ok) {
        out.constraint_target_positions.resize(n);
        for (Vector3 &p : out.constraint_target_positions) {
            p.x = reader.read_f32();
            p.y = reader.read_f32();
            p.z = reader.read_f32();
        }
    }
    // Kept as raw bytes because records differ in size by kind; check_modifiers looks into them
    // later.
    ok = ok && r.count(1, n, "the pose modifier data runs past the data");
    if (ok) {
        out.modifier_data.resize(n);
        if (n)
            reader.read_bytes(out.modifier_data.data(), n);
        ok = r.count(smr::RAGDOLL_SET_MIN_BYTES, n, "the ragdoll sets run past the data");
    }
    if (ok) {
        out.ragdoll_sets.resize(n);
        for (RagdollSet &set : out.ragdoll_sets)
            if (!(ok = r.block(set.dynamic_actors, "a ragdoll set runs past the data") &&
                       r.block(set.kinematic_actors, "a ragdoll set runs past the data")))
                break;
    }
    ok = ok && r.ok("the data ends early");
    if (!ok)
        out_error = r.error();
    return ok;
}

bool check_animation_state_machine(const AnimationStateMachineResource &m, const char *&out_error)
{
    // Expressions are checked against the number of names alone, so equal counts make the same
    // variable indices valid for the defaults.
    if (m.variable_defaults.size() != m.variable_names.size()) {
        out_error = "the variable defaults do not match the variable names";
        return false;
    }
    if (m.constraint_target_positions.size() != m.constraint_target_names.size()) {
        out_error = "the constraint target positions do not match their names";
        return false;
    }
    // Starting at 1 lets empty and single-name lists pass. Equal neighbours are refused too: 5, 9,
    // 9 fails at i = 2.
    for (u32 i = 1; i < m.event_names.size(); ++i) {
        if (m.event_names[i - 1] >= m.event_names[i]) {
            out_error = "the event names are not in ascending order";
            return false;
        }
    }
    // Must run before the states, whose modifier indices are compared with a count that is proven
    // only here.
    if (!smr::check_modifiers(m, out_error))
        return false;
    for (const StateMachineLayer &layer : m.layers) {
        // A layer may go without a default state, and one that has no states passes only that way.
        if (!smr::within(layer.default_state, layer.states.size(), true)) {
            out_error = "a layer's default state is not one of its states";
            return false;
        }
        for (const StateMachineState &s : layer.states)
            if (!smr::check_state(m, layer.states.size(), s, out_error))
                return false;
    }
    return true;
}

bool state_machine_fits_bones(const AnimationStateMachineResource &m, const BonesResource &bones, const char *name)
{
    const u32 bone_count = bones.bone_count();
    for (const Array<f32> &weights : m.blend_sets) {
        // Extra weights are accepted: 60 weights fit 50 bones, 40 do not.
        if (weights.size() < bone_count) {
            log_error("Animation", format_message("State machine `%s` has a blend set of %u weights for %u bones", name,
                                                  unsigned(weights.size()), unsigned(bone_count)));
            return false;
        }
    }
    for (u32 i = 0; i < m.modifier_count(); ++i) {
        const u32 offset = m.modifier_offset(i);
        // The kind is tested first because only the aim record has a word at byte 12; a reach
        // record ends there, possibly together with the data.
        if (smr::read_word(m.modifier_data, offset) == POSE_MODIFIER_AIM &&
            smr::read_word(m.modifier_data, offset + 12) >= bone_count) {
            log_error("Animation", format_message("State machine `%s` aims bone %u of %u bones", name,
                                                  unsigned(smr::read_word(m.modifier_data, offset + 12)),
                                                  unsigned(bone_count)));
            return false;
        }
    }
    return true;
}

void *animation_state_machine_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    auto *resource = allocator.make_new<AnimationStateMachineResource>(allocator);
    const char *error = nullptr;
    if (!read_animation_state_machine(reader, *resource, error) || !check_animation_state_machine(*resource, error)) {
        log_error("Animation", format_message("State machine `%s` is damaged: %s",
                                              format_id64(IdString64::from_id(name)), error));
        // Also frees a resource that was only partly read.
        animation_state_machine_unload(nullptr, resource, allocator, nullptr);
        return nullptr;
    }
    return resource;
}

// Takes null and does nothing; otherwise allocator must be the one the resource was loaded with.
void animation_state_machine_unload(void *, void *resource, Allocator &allocator, void *)
{
    auto *m = static_cast<AnimationStateMachineResource *>(resource);
    if (!m)
        return;
    // The arrays give up their storage in reverse order of declaration while the resource still
    // exists; the object itself goes last.
    m->ragdoll_sets.set_capacity(0);
    m->modifier_data.set_capacity(0);
    m->constraint_target_positions.set_capacity(0);
    m->constraint_target_names.set_capacity(0);
    m->blend_sets.set_capacity(0);
    m->variable_defaults.set_capacity(0);
    m->variable_names.set_capacity(0);
    m->event_names.set_capacity(0);
    m->layers.set_capacity(0);
    allocator.make_delete(m);
}

} // namespace ironfern
