// The process's entity manager, made for one test and gone after it, so no test sees another's entities.
#pragma once

#include "entity/entity_manager.h"

namespace ironfern::test {

struct EntityManagerScope {
    EntityManagerScope() { create_entity_manager(); }
    ~EntityManagerScope() { destroy_entity_manager(); }
    EntityManagerScope(const EntityManagerScope &) = delete;
    EntityManagerScope &operator=(const EntityManagerScope &) = delete;
};

} // namespace ironfern::test
