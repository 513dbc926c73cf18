// A world's flow nodes that react to what no flow event announces: buttons and axes of controllers, contacts of
// touch panels, and the level life-cycle calls scripts make. Owners hand each flow instance they make to
// register_nodes, which files a record per listening node (per instance, for the level events) from the flow's
// listener lists; update reads the devices once per frame and sends events to the listening nodes; the level
// broadcasts run their event on every instance that listens for it; remove_owner drops an owner's records before
// its flow data goes.
// Node events may spawn and destroy owners while the lists are walked: a walk goes by index re-reading the sizes,
// records removed meanwhile are marked and skipped, and the lists are compacted once the outermost walk is over.
// A node whose controller, panel index or named button or axis is missing is not filed (an unknown button is
// logged once under "Flow"); a record whose controller is gone at a poll is skipped that frame.
// Made and destroyed by its world from the world's allocator; main thread only.
#pragma once

#include "flow/flow_instance.h"
#include "foundation/array.h"
#include "foundation/instance_counter.h"

namespace ironfern {

class InputManager;
class World;

struct FlowButtonListener {
    FlowInstance instance;
    u32 node;
    u32 controller_type;
    i32 controller_index;
    bool any_key;
    bool dead;
    u32 button_index;
};

struct FlowAxisListener {
    FlowInstance instance;
    u32 node;
    u32 controller_type;
    i32 controller_index;
    u32 axis_index;
    bool dead;
    // The node's output value in the instance data (null when it has none that fits), read while the axis is centred.
    const u8 *last_value;
};

struct FlowTouchListener {
    FlowInstance instance;
    u32 node;
    i32 panel_index;
    bool dead;
};

struct FlowLevelEventListener {
    FlowInstance instance;
    u32 node;
    bool dead;
};

class FlowInputListeners : public InstanceCounter<FlowInputListeners> {
public:
    enum List : u32 {
        BUTTONS,
        HELD_BUTTONS,
        AXES,
        TOUCHES,
        TOUCHES_PRESENT,
        TOUCHES_MOVING,
        TOUCHES_STILL,
        LEVEL_UPDATE,
        LEVEL_LOADED,
        LEVEL_SHUTDOWN,
        LIST_COUNT,
    };
    // The external ids of the level event nodes, under which the compiled flows file them.
    static constexpr u32 LEVEL_LOADED_EVENT = 0xd45348e4u;
    static constexpr u32 LEVEL_SHUTDOWN_EVENT = 0xeaf4df87u;
    static constexpr u32 LEVEL_UPDATE_EVENT = 0xaa8126c1u;

    // The world's: records from its allocator, node events run inside its flow-run scope.
    FlowInputListeners(World &world, InputManager *input);
    // Without a world (tools, benchmarks): records from allocator.
    FlowInputListeners(Allocator &allocator, InputManager *input);
    FlowInputListeners(const FlowInputListeners &) = delete;
    FlowInputListeners &operator=(const FlowInputListeners &) = delete;

    // Files the listening nodes of the instance's flow, then those of each of its direct sub-flows with the
    // sub-flow's instance.
    void register_nodes(const FlowInstance &instance);
    // Buttons, then axes, then touches.
    void update();
    // Every record of the owner: the unit's when the instance has one, otherwise those whose instance data is the
    // owner's or one of its sub-flows'.
    void remove_owner(const FlowInstance &owner);
    void broadcast_level_loaded() { broadcast(LEVEL_LOADED, LEVEL_LOADED_EVENT); }
    void broadcast_level_shutdown() { broadcast(LEVEL_SHUTDOWN, LEVEL_SHUTDOWN_EVENT); }
    void broadcast_level_update() { broadcast(LEVEL_UPDATE, LEVEL_UPDATE_EVENT); }

    // Live records of a list.
    u32 count(List list) const;

private:
    void register_flow(const FlowInstance &instance);
    void broadcast(List list, u32 event);
    void run_broadcast(List list, u32 event);
    void poll();
    void compact();
    // Holds the walk depth and the world's flow-run scope for one walk.
    struct Walk;

    InputManager *m_input;
    World *m_world;
    Array<FlowButtonListener> m_buttons;
    Array<FlowButtonListener> m_held_buttons;
    Array<FlowAxisListener> m_axes;
    Array<FlowTouchListener> m_touches[4];
    Array<FlowLevelEventListener> m_level_events[3];
    u32 m_walk_depth = 0;
    bool m_removed_during_walk = false;
};

} // namespace ironfern
