// The process-wide entity manager as the engine has it before entities exist: no entity can be made, so no handle
// is ever alive. Made and destroyed by the Application on the main thread (default allocator); nothing fails.
// The entity subsystem that replaces this keeps these names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class EntityManager {
public:
    u32 alive_count() const { return 0; }
};

// Null before create and after destroy.
EntityManager *create_entity_manager();
void destroy_entity_manager();
EntityManager *entity_manager();

} // namespace ironfern
