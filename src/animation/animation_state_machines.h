// A world's animation state-machine instances, as the engine has them before animation exists: no instance is ever
// made, and nothing writes into the event buffer. Made and destroyed by its world from the world's allocator (the
// buffer's storage too); main thread. The animation subsystem that replaces this keeps these names.
// Event buffer: records {u32 payload size, u32 tag, payload}; tag 0x15b691b2 = event {u32 name, 4 bytes, Unit*}.
#pragma once

#include "foundation/array.h"
#include "foundation/instance_counter.h"

namespace ironfern {

class ResourceManager;
class SceneGraph;
class Unit;
class AnimationBlender;

// One unit's state machine; none is ever made here.
struct StateMachineInstance;

class AnimationStateMachines : public InstanceCounter<AnimationStateMachines> {
public:
    static constexpr u32 EVENT_TAG = 0x15b691b2u;

    AnimationStateMachines(ResourceManager *, Allocator &allocator) : m_events(allocator) {}
    void update(f32) {}
    // Null: no state machine.
    StateMachineInstance *create_instance(const void * /*state_machine*/, AnimationBlender *, Unit *, SceneGraph &,
                                          const void * /*bones*/)
    {
        return nullptr;
    }
    void destroy_instance(StateMachineInstance *) {}
    u32 event_buffer_size() const { return m_events.size(); }
    // What the state machines and clips raised this frame; the world empties it.
    Array<u8> &event_buffer() { return m_events; }

private:
    Array<u8> m_events;
};

} // namespace ironfern
