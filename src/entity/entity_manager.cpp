#include "entity/entity_manager.h"

#include "foundation/allocator.h"
#include "foundation/memory.h"

namespace ironfern {
namespace entity_manager_detail {

EntityManager *g_entity_manager = nullptr;

} // namespace entity_manager_detail

EntityManager *create_entity_manager()
{
    if (!entity_manager_detail::g_entity_manager)
        entity_manager_detail::g_entity_manager = default_allocator()->make_new<EntityManager>();
    return entity_manager_detail::g_entity_manager;
}

void destroy_entity_manager()
{
    default_allocator()->make_delete(entity_manager_detail::g_entity_manager);
    entity_manager_detail::g_entity_manager = nullptr;
}

EntityManager *entity_manager() { return entity_manager_detail::g_entity_manager; }

} // namespace ironfern
