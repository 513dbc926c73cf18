// The "AnimationBlenderComponent" and "AnimationStateMachineComponent" script modules' own functions, and the
// constant tables AnimationBlenderRootMode and AnimationBlenderBoneMode (bits: 1 position, 2 rotation, 4 scale).
// The blender functions crossfade "animation" resources on an entity's blender, set the times and speeds of what
// runs, and read and set its root and bone modes and root delta; the state-machine functions trigger events and read
// and write the variables and constraint targets of an entity's state machine, indices counting from the script index
// offset. Each takes the world's manager first (method form works too) and an entity. Main thread only.
// Failure: a manager of another kind or a value that is no entity is a warning (category "Lua") naming the function;
// an entity without a blender or state machine gives no result and changes nothing; an animation that is not
// loaded, a variable or constraint-target index outside the machine's and a LOD level past the bones data are
// warnings, with no result and no effect.
#pragma once

struct lua_State;

namespace ironfern {

inline constexpr const char ANIMATION_BLENDER_COMPONENT_MODULE[] = "AnimationBlenderComponent";
inline constexpr const char ANIMATION_STATE_MACHINE_COMPONENT_MODULE[] = "AnimationStateMachineComponent";

// The module's functions and the two constant tables.
void register_animation_blender_component_module(lua_State *state);
void register_animation_state_machine_component_module(lua_State *state);

} // namespace ironfern
