// The "state_machine" resource (game data and mods). The input is the resource's bytes, loaded through the type's
// load callback as the loader thread does. A machine it accepts must be safe for an instance that trusts it: every
// index an instance follows lands inside its array and every expression runs to its end word on a 32-entry stack
// over the machine's variables (the sanitizers see any stray read); the unload frees every block.
#include "animation/animation_state_machine_resource.h"
#include "animation/float_expression.h"
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

namespace ironfern::state_machine_resource_fuzz {

bool runs(const StateMachineState &s, u32 offset, const AnimationStateMachineResource &m)
{
    f32 storage[STATE_MACHINE_STACK_SIZE];
    ExpressionStack stack{storage, 0, STATE_MACHINE_STACK_SIZE};
    u32 seed = 1;
    return offset < s.code.size() &&
           evaluate_float_expression(s.code.data() + offset, m.variable_defaults.data(), stack, &seed);
}

} // namespace ironfern::state_machine_resource_fuzz

IRONFERN_FUZZ_TARGET(state_machine_resource)
{
    using namespace ironfern;
    using state_machine_resource_fuzz::runs;
    constexpr const char *NAME = "state_machine_resource";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = animation_state_machine_load(nullptr, 0xf0, reader, allocator, nullptr);
    }
    if (!loaded)
        return;
    const auto &m = *static_cast<const AnimationStateMachineResource *>(loaded);
    FUZZ_CHECK(NAME, m.variable_defaults.size() == m.variable_names.size());
    FUZZ_CHECK(NAME, m.constraint_target_positions.size() == m.constraint_target_names.size());
    for (const StateMachineLayer &layer : m.layers) {
        FUZZ_CHECK(NAME, layer.default_state == STATE_MACHINE_NONE || layer.default_state < layer.states.size());
        for (const StateMachineState &s : layer.states) {
            FUZZ_CHECK(NAME, runs(s, s.speed_expression, m));
            for (const EventHandler &h : s.event_handlers) {
                if (!h.guarded) {
                    FUZZ_CHECK(NAME, s.transitions[h.index].target < layer.states.size());
                    continue;
                }
                const GuardSwitch &g = s.guard_switches[h.index];
                FUZZ_CHECK(NAME, runs(s, g.code_offset, m));
                for (const GuardRange &r : g.ranges)
                    FUZZ_CHECK(NAME, r.transition == STATE_MACHINE_NONE ||
                                         s.transitions[r.transition].target < layer.states.size());
            }
            if (s.kind == STATE_BLEND)
                for (u32 offset : s.weight_expressions)
                    FUZZ_CHECK(NAME, runs(s, offset, m));
            if (s.kind == STATE_CLIP && s.clips.size() > 1)
                FUZZ_CHECK(NAME, s.clip_weights.size() == s.clips.size());
            if (s.kind == STATE_VARIABLE_TIMED)
                FUZZ_CHECK(NAME, s.time_variable < m.variable_defaults.size());
            if (s.blend_set != STATE_MACHINE_NONE)
                FUZZ_CHECK(NAME, m.blend_sets[s.blend_set].size() < 0x40000000u);
            if (s.kind == STATE_RAGDOLL && s.ragdoll_set != STATE_MACHINE_NONE)
                FUZZ_CHECK(NAME, m.ragdoll_sets[s.ragdoll_set].dynamic_actors.size() < 0x40000000u);
            for (u32 i : s.modifiers)
                FUZZ_CHECK(NAME, u64(m.modifier_offset(i)) + 4 <= m.modifier_data.size());
        }
    }
    animation_state_machine_unload(nullptr, loaded, allocator, nullptr);
}
