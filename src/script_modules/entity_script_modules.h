// The entity area of the script interface, registered in its fixed order: EntityManager and PropertyKey,
// Level.entities and World.entities, then the thirteen component modules (DebugNameComponent, DataComponent,
// RenderDataComponent, TransformComponent, MeshComponent, ActorComponent, SceneGraphComponent,
// AnimationBlenderComponent, AnimationStateMachineComponent, TagComponent, ScriptComponent, UnitComponent,
// FlowComponent), each with the ten shared component functions before its own. The objects the services name (the
// application's debug-name and data managers and its component registry) must outlive the Lua state.
// Main thread, once per state. Nothing fails except Lua memory errors, which Lua raises.
#pragma once

struct lua_State;

namespace ironfern {

struct EntityScriptServices;

void register_entity_script_modules(lua_State *state, const EntityScriptServices *services);

} // namespace ironfern
