// A world's terrain decoration, as the engine has it before terrain exists: terrains are added and removed but
// nothing is kept, so update decorates nothing. Made and destroyed by its world from the world's allocator; main
// thread. The terrain subsystem that replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class Terrain;
class World;

class TerrainDecoration : public InstanceCounter<TerrainDecoration> {
public:
    explicit TerrainDecoration(World &) {}
    void update() {}
    // Units tell it of each terrain they make and remove it before destroying it.
    void add(Terrain &) {}
    void remove(Terrain &) {}
};

} // namespace ironfern
