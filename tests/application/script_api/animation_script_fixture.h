// A booted script game whose boot package adds "units/walker" (bones root, arm, hand, a blender and the state
// machine "machines/walker"), its clips "anims/wave" and "anims/stride", and the 34-layer "machines/wide". After
// boot_walker, w holds a world, u a walker and crate a unit without animation.
//   AnimationScript s;  s.boot_walker(false);  s.run("Unit.crossfade_animation(u, 'anims/wave')");
#pragma once

#include "animation/animation_pose.h"
#include "animation/animation_resource.h"
#include "animation/animation_state_machine.h"
#include "animation/bones_resource.h"
#include "unit_script_fixture.h"
#include "writers/animation_writer.h"
#include "writers/state_machine_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ironfern::application_test {

inline const IdString64 WALKER("units/walker");
inline const IdString64 WALKER_BONES("units/walker_bones");
inline const IdString64 WAVE("anims/wave");
inline const IdString64 STRIDE("anims/stride");
inline const IdString64 MACHINE("machines/walker");
inline const IdString64 WIDE_MACHINE("machines/wide");

inline const u32 OBJECT = IdString32("light").id;
inline const u32 CURVE = IdString32("intensity").id;

// Bone names, then the LOD table: level 0 animates 2 bones, level 1 all 3.
inline std::vector<u8> walker_bones()
{
    const u32 words[] = {3, 2, IdString32("root").id, IdString32("arm").id, IdString32("hand").id, 2, 3};
    std::vector<u8> bytes(sizeof words);
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
}

// One second: the arm held at (5, 0, 0) and curve (light, intensity, 0) at 0.25.
inline std::vector<u8> wave_clip()
{
    test::AnimationClipDesc clip = test::animation_clip(3, 1.0f);
    clip.position_keys = {{1, 0.0f, {5.0f, 0.0f, 0.0f}}, {1, 1.0f, {5.0f, 0.0f, 0.0f}}};
    clip.bones[1].position = {5.0f, 0.0f, 0.0f};
    clip.curve_keys = {curve_key(OBJECT, CURVE, 0)};
    clip.curve_initial = {0.25f};
    clip.curve_key_values = {{0, 0.0f, 0.25f}, {0, 1.0f, 0.25f}};
    return test::write_animation_clip(clip);
}

// Two seconds: the root bone walks 4 units along x.
inline std::vector<u8> stride_clip()
{
    test::AnimationClipDesc clip = test::animation_clip(3, 2.0f);
    clip.position_keys = {{0, 0.0f, {0.0f, 0.0f, 0.0f}}, {0, 2.0f, {4.0f, 0.0f, 0.0f}}};
    return test::write_animation_clip(clip);
}

// Layer 0 starts in "wave"; "jump" takes it to "stride" keeping the phase (kind 4). Layer 1 has one empty state and
// starts in none. Variables speed = 1 and lean = 0.5; constraint target "aim" at (1, 2, 3).
inline std::vector<u8> walker_machine()
{
    test::StateMachineStateDesc wave;
    wave.kind = 0;
    wave.clips = {WAVE.id};
    wave.clip_weights = {1.0f};
    wave.handlers = {{IdString32("jump").id, 0, 0}};
    wave.transitions = {{1, 0.0f, 4, 0}};
    test::StateMachineStateDesc stride = wave;
    stride.clips = {STRIDE.id};
    stride.handlers.clear();
    stride.transitions.clear();
    test::StateMachineDesc machine;
    machine.layers = {{{wave, stride}, 0}, {{test::StateMachineStateDesc{}}, 0xffffffffu}};
    machine.event_names = {IdString32("jump").id};
    machine.variable_names = {IdString32("speed").id, IdString32("lean").id};
    machine.variable_defaults = {1.0f, 0.5f};
    machine.constraint_target_names = {IdString32("aim").id};
    machine.constraint_target_positions = {{1.0f, 2.0f, 3.0f}};
    return test::write_state_machine(machine);
}

// 34 layers, each in its one empty state.
inline std::vector<u8> wide_machine()
{
    test::StateMachineDesc machine;
    machine.layers.assign(34, {{test::StateMachineStateDesc{}}, 0});
    return test::write_state_machine(machine);
}

class AnimationScript : public UnitScript {
public:
    // Without the machine the blender plays only what a test starts.
    void boot_walker(bool with_machine = true)
    {
        test::UnitResourceDesc walker = chain_unit(3, 0, 2.0f);
        walker.has_bones = 1;
        walker.state_machine = "machines/walker";
        walker.bones_resource = WALKER_BONES.id;
        // Simple animations of the same clip: "wave" maps bone i to node i; "broken" names a node past the graph.
        walker.simple_animation_data = wave_clip();
        walker.simple_animation_groups = {{IdString32("wave").id, {0, 1, 2}}, {IdString32("broken").id, {0, 9, 2}}};
        std::sort(walker.simple_animation_groups.begin(), walker.simple_animation_groups.end(),
                  [](const test::UnitNamedList &a, const test::UnitNamedList &b) { return a.name < b.name; });
        boot_units(EMPTY_BOOT_SCRIPT, false,
                   {{UnitResource::RESOURCE_TYPE, WALKER.id, test::write_unit_resource(walker).bytes},
                    {BonesResource::RESOURCE_TYPE, WALKER_BONES.id, walker_bones()},
                    {AnimationResource::RESOURCE_TYPE, WAVE.id, wave_clip()},
                    {AnimationResource::RESOURCE_TYPE, STRIDE.id, stride_clip()},
                    {AnimationStateMachine::RESOURCE_TYPE, MACHINE.id, walker_machine()},
                    {AnimationStateMachine::RESOURCE_TYPE, WIDE_MACHINE.id, wide_machine()}});
        run("w = Application.new_world() u = World.spawn_unit(w, 'units/walker') "
            "crate = World.spawn_unit(w, 'units/crate')");
        if (!with_machine)
            run("Unit.disable_animation_state_machine(u)");
    }
    AnimationBlender &blender() { return *unit("u")->blender; }
    f64 number(const char *global)
    {
        lua_getglobal(state, global);
        const f64 value = lua_tonumber(state, -1);
        lua_pop(state, 1);
        return value;
    }
};

} // namespace ironfern::application_test
