// Flow nodes that reach entities: any component property by component name and dotted path (through the
// application's component registry and the managers' property interface), an entity's local and world pose through
// the transform component of the flow's world, the unit an entity's unit component holds, and the flows of an
// entity's flow components, driven like a sub-flow by the entity-flow and entity-spawn nodes.
// Failures log under "Flow" and leave written slots at their defaults. Main thread only, as every node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class EntityComponentRegistry;

namespace entity_node_types {
inline constexpr u32 GET_ENTITY_BOOL_PROPERTY = 0xefef6544u;
inline constexpr u32 GET_ENTITY_FLOAT_PROPERTY = 0xfda2e56au;
inline constexpr u32 GET_ENTITY_QUATERNION_PROPERTY = 0x0bebfe8au;
inline constexpr u32 GET_ENTITY_STRING_PROPERTY = 0x7f49af5du;
inline constexpr u32 GET_ENTITY_VECTOR_PROPERTY = 0xe95b15d2u;
inline constexpr u32 SET_ENTITY_BOOL_PROPERTY = 0x090f9744u;
inline constexpr u32 SET_ENTITY_FLOAT_PROPERTY = 0x0a73131au;
inline constexpr u32 SET_ENTITY_QUATERNION_PROPERTY = 0xbb18507bu;
inline constexpr u32 SET_ENTITY_STRING_PROPERTY = 0x0bd57b32u;
inline constexpr u32 SET_ENTITY_VECTOR_PROPERTY = 0x6506b889u;
inline constexpr u32 GET_ENTITY_LOCAL_POSITION = 0x9172c6a7u;
inline constexpr u32 GET_ENTITY_LOCAL_ROTATION = 0x451d55b0u;
inline constexpr u32 GET_ENTITY_WORLD_POSITION = 0xfbddf088u;
inline constexpr u32 GET_ENTITY_WORLD_ROTATION = 0x44edafebu;
inline constexpr u32 SET_ENTITY_LOCAL_POSITION = 0xdc237fdbu;
inline constexpr u32 SET_ENTITY_LOCAL_ROTATION = 0x778014b2u;
inline constexpr u32 SET_ENTITY_WORLD_POSITION = 0xb420e4ddu;
inline constexpr u32 SET_ENTITY_WORLD_ROTATION = 0xbd032aaau;
inline constexpr u32 GET_ENTITY_UNIT = 0xa90f4f17u;
inline constexpr u32 ENTITY_FLOW = 0xebe6e7dcu;
inline constexpr u32 SPAWN_ENTITY = 0x78e4576du;
} // namespace entity_node_types

// The registry the property nodes find components in; the application binds its own while its flow globals live
// (null: every property node finds nothing, as for an entity without the component).
void bind_flow_entity_registry(EntityComponentRegistry *registry);

// Installs every type above in the node-type table.
void register_entity_nodes();
// Nothing to undo: the table goes as a whole.
void unregister_entity_nodes();

// The parts register_entity_nodes installs.
void register_entity_property_nodes();
void register_entity_transform_nodes();
void register_entity_flow_nodes();
EntityComponentRegistry *flow_entity_registry();

} // namespace ironfern
