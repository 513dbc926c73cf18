// The "data" component manager as the engine has it before entities exist: no instance is ever made, so its
// per-frame clean-up finds nothing to remove; it counts the clean-up steps. Made from and given back to the
// Application's allocator on the main thread; nothing fails. The entity subsystem that replaces this keeps these
// names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;

class DataComponent {
public:
    // Removes instances whose entity is gone; there are none.
    void gc_step() { ++m_gc_steps; }
    u32 gc_steps() const { return m_gc_steps; }

private:
    u32 m_gc_steps = 0;
};

DataComponent *create_data_component(Allocator &allocator);
void destroy_data_component(Allocator &allocator, DataComponent *component);

} // namespace ironfern
