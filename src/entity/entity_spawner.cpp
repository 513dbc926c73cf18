#include "entity/entity_spawner.h"

#include "foundation/allocator.h"

namespace ironfern {

EntitySpawner *create_entity_spawner(Allocator &allocator) { return allocator.make_new<EntitySpawner>(); }

void destroy_entity_spawner(Allocator &allocator, EntitySpawner *spawner) { allocator.make_delete(spawner); }

} // namespace ironfern
