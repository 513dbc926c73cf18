// The node types that drive a unit's animation (its state machine, its blender, its simple animations), a level's
// stories and sound-scape sources, a flow's own named events, and sound events on the world's sound interface.
// Nodes that report something finished later (a simple animation's end, a story's event markers, a sound event's
// end) hand the engine a DeferredNodeEvent, delivered while their flow's owner lives. Main thread only, as every
// node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

namespace animation_node_types {
inline constexpr u32 TRIGGER_STATE_MACHINE_EVENT = 0xb3d820f5u;
inline constexpr u32 SET_STATE_MACHINE_CONSTRAINT_TARGET = 0x6f0963d1u;
inline constexpr u32 GET_STATE_MACHINE_VARIABLE = 0xd484c492u;
inline constexpr u32 SET_STATE_MACHINE_VARIABLE = 0x5629709cu;
// One behaviour under two ids.
inline constexpr u32 BLEND_ANIMATION = 0x09ac4ea0u;
inline constexpr u32 BLEND_ANIMATION_OTHER = 0x75e113c0u;
inline constexpr u32 PLAY_SIMPLE_ANIMATION = 0x7153cf0du;
inline constexpr u32 PLAY_STOP_SIMPLE_ANIMATION = 0xb8ccf691u;
// Level stories, sound-scape sources and named events.
inline constexpr u32 PLAY_LEVEL_STORY = 0xa54dd4cau;
inline constexpr u32 SET_LEVEL_SOUND_SCAPE_SOURCE = 0x23991e09u;
inline constexpr u32 TRIGGER_FLOW_EVENT_BY_NAME = 0x043ee85du;
// Sound events.
inline constexpr u32 PLAY_SOUND_EVENT = 0x0ef6b141u;
inline constexpr u32 SET_SOUND_PARAMETER_VALUE = 0x61a8e479u;
inline constexpr u32 SET_SOUND_PARAMETER = 0x6ef5681fu;
} // namespace animation_node_types

// The static block of PlayLevelStory: the story's index in the level resource (NO_STORY: the node does nothing),
// and the count and instance-data offset of the u32 ids of the story's event markers it reports.
struct PlayLevelStoryBlock {
    static constexpr u32 NO_STORY = 0xffffffffu;
    u32 story;
    u32 event_count;
    u32 events;
};
static_assert(sizeof(PlayLevelStoryBlock) == 12);

// Installs the callbacks of every type above.
void register_animation_nodes();
// Nothing to undo: the table goes as a whole.
void unregister_animation_nodes();

// The parts of the registration, one per source file.
void register_story_nodes();
void register_sound_nodes();

// A playing or story id kept in a float slot, truncated; false for negative, NaN and values past the i32 range,
// which address nothing.
bool flow_float_id(f32 value, u32 &out);

} // namespace ironfern
