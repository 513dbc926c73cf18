// A world's flow nodes that poll input, as the engine has them before flow graphs exist: no node is ever
// registered, so poll reads nothing. Made and destroyed by its world from the world's allocator; main thread.
// The flow subsystem that replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class InputManager;
class World;
struct FlowInstance;

class FlowInputListeners : public InstanceCounter<FlowInputListeners> {
public:
    FlowInputListeners(World &, InputManager *) {}
    void poll() {}
    // The input-polling nodes of an instance's flow, and their removal: a flow without a runtime has none.
    void register_nodes(const FlowInstance &) {}
    void remove_owner(const FlowInstance &) {}
    // Runs an external event (level_loaded, level_shutdown, level_update) on every instance listening for it.
    void trigger_external_event(u32 /*event_id*/) {}
};

} // namespace ironfern
