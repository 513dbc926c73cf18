// A world's terrain decoration, as the engine has it before terrain exists: no terrain is ever added, so update
// decorates nothing. Made and destroyed by its world from the world's allocator; main thread. The terrain
// subsystem that replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class World;

class TerrainDecoration : public InstanceCounter<TerrainDecoration> {
public:
    explicit TerrainDecoration(World &) {}
    void update() {}
};

} // namespace ironfern
