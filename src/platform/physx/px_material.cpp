/*
 * Resolves one friction or restitution value for a touching pair, and keeps the physics object's
 * live-material count matched to construction and last release.
 */
#include "platform/physx/px_material.h"

#include "platform/physx/px_objects_internal.h"
#include "platform/physx/px_report_internal.h"

#include <algorithm>

namespace ironfern {

PxReal px_combine(PxReal a, PxCombineMode::Enum mode_a, PxReal b, PxCombineMode::Enum mode_b)
{
    // eMIN against eMULTIPLY picks eMULTIPLY, so 0.5 and 0.4 give 0.2; the average is reached only
    // when neither side asks for more.
    switch (std::max(mode_a, mode_b)) {
    case PxCombineMode::eMIN: return std::min(a, b);
    case PxCombineMode::eMULTIPLY: return a * b;
    case PxCombineMode::eMAX: return std::max(a, b);
    default: return (a + b) * 0.5f;
    }
}

namespace px_detail {

MaterialImpl::MaterialImpl(PhysicsImpl &physics, PxReal static_friction, PxReal dynamic_friction, PxReal restitution)
    : m_physics(physics), m_static_friction(static_friction), m_dynamic_friction(dynamic_friction),
      m_restitution(restitution)
{
    ++m_physics.m_materials;
}

void MaterialImpl::release_reference()
{
    if (--m_references == 0) {
        --m_physics.m_materials;
        px_delete(this);
    }
}

} // namespace px_detail
} // namespace ironfern
