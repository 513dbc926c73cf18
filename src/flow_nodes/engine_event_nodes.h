// The entry points through which the engine starts work in a flow graph, reached by an external id equal to their
// type id: the switchable level and external events, the unit and entity events (the subject set as the node's
// variable before the event runs, given as a `Unit` with the type "unit", or a pointer to the u32 entity handle with
// the type "entity"; values of other types are ignored); and three helpers: an event raised in every level of the world, an output port
// of a sub-flow raised towards its parent, and a gate on a chain of events. Main thread only, as every node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

namespace engine_event_node_types {
inline constexpr u32 LEVEL_LOADED_EVENT = 0xd45348e4u;
inline constexpr u32 LEVEL_SHUTDOWN_EVENT = 0xeaf4df87u;
inline constexpr u32 LEVEL_UPDATE_EVENT = 0xaa8126c1u;
inline constexpr u32 EXTERNAL_EVENT_A = 0x00f5ff38u;
inline constexpr u32 EXTERNAL_EVENT_B = 0x07a2e0c5u;
inline constexpr u32 EXTERNAL_EVENT_C = 0x7b2b7c42u;
inline constexpr u32 EXTERNAL_EVENT_D = 0xa4ac850fu;
inline constexpr u32 UNIT_SPAWNED_EVENT = 0xc72f6848u;
inline constexpr u32 UNIT_UNSPAWNED_EVENT = 0xef55a45bu;
inline constexpr u32 UNIT_EVENT_A = 0x6d9fd846u;
inline constexpr u32 UNIT_EVENT_B = 0xfd532bd5u;
inline constexpr u32 ENTITY_SPAWNED_EVENT = 0x78a6e1b1u;
inline constexpr u32 ENTITY_UNSPAWNED_EVENT = 0x3afb1c4fu;
inline constexpr u32 ENTITY_EVENT_A = 0xbba32436u;
inline constexpr u32 ENTITY_EVENT_B = 0xbcb35b4eu;
inline constexpr u32 TRIGGER_LEVEL_EVENT = 0x8c1f3269u;
inline constexpr u32 RAISE_SUBFLOW_OUTPUT_A = 0xa382090au;
inline constexpr u32 RAISE_SUBFLOW_OUTPUT_B = 0x85b0a055u;
inline constexpr u32 GATE = 0x251c333fu;
} // namespace engine_event_node_types

// Installs the callbacks of every type above in the node-type table.
void register_engine_event_nodes();
// Nothing to undo: the table goes as a whole.
void unregister_engine_event_nodes();

} // namespace ironfern
