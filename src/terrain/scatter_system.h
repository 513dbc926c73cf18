// A world's scatter system, as the engine has it before scatter exists: no level scatter is ever added, so update
// spawns and pools no units. Made and destroyed by its world from the world's allocator; main thread. The terrain
// subsystem that replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class World;

class ScatterSystem : public InstanceCounter<ScatterSystem> {
public:
    explicit ScatterSystem(World &) {}
    void update(f32) {}
};

} // namespace ironfern
