// A world's animation state-machine instances, as the engine has them before animation exists: no instance is ever
// made, and the event buffer stays empty. Made and destroyed by its world from the world's allocator; main thread.
// The animation subsystem that replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class ResourceManager;
class SceneGraph;
class Unit;
struct BlenderInstance;

// One unit's state machine; none is ever made here.
struct StateMachineInstance;

class AnimationStateMachines : public InstanceCounter<AnimationStateMachines> {
public:
    explicit AnimationStateMachines(ResourceManager *) {}
    void update(f32) {}
    // Null: no state machine.
    StateMachineInstance *create_instance(const void * /*state_machine*/, BlenderInstance *, Unit *, SceneGraph &,
                                          const void * /*bones*/)
    {
        return nullptr;
    }
    void destroy_instance(StateMachineInstance *) {}
    u32 event_buffer_size() const { return 0; }
};

} // namespace ironfern
