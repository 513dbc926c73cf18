// The entity spawner as the engine has it before entities exist: nothing is spawned, so its per-frame clean-up
// finds no stale record; it counts the clean-up steps. Made from and given back to the Application's allocator on
// the main thread; nothing fails. The entity subsystem that replaces this keeps these names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;

class EntitySpawner {
public:
    // Drops spawn records of dead entities; there are none.
    void gc_step() { ++m_gc_steps; }
    u32 gc_steps() const { return m_gc_steps; }

private:
    u32 m_gc_steps = 0;
};

EntitySpawner *create_entity_spawner(Allocator &allocator);
void destroy_entity_spawner(Allocator &allocator, EntitySpawner *spawner);

} // namespace ironfern
