// The physics world's side of character movers: their records in the world's MoverPool, the active set, the
// references their events carry and the push that separates active movers once per step.
#include "physics/simulated_physics_world.h"

#include "physics/actor_template.h"

namespace ironfern {

Mover *SimulatedPhysicsWorld::create_mover(const MoverTemplate &description, const Vector3 &position, Unit *unit)
{
    return m_movers.create(*this, MoverDescription::from_template(description), position, unit);
}

void SimulatedPhysicsWorld::destroy_mover(Mover *mover)
{
    // A unit makes no mover current before it releases its movers; a mover released while still active would
    // otherwise stay an obstacle in a free record.
    m_movers.set_active(mover, false);
    m_movers.destroy(mover);
}

Vector3 SimulatedPhysicsWorld::mover_position(const Mover *mover) const
{
    return mover ? mover->position() : Vector3{0, 0, 0};
}

void SimulatedPhysicsWorld::place_mover(Mover *mover, const Vector3 &position)
{
    if (mover)
        mover->set_position(position);
}

void SimulatedPhysicsWorld::activate_mover(Mover *mover)
{
    m_movers.set_active(mover, true);
}

void SimulatedPhysicsWorld::deactivate_mover(Mover *mover)
{
    m_movers.set_active(mover, false);
}

bool SimulatedPhysicsWorld::resolve_mover(const u8 *reference, PhysicsEventMover &out) const
{
    const Mover *mover = m_movers.resolve(PhysicsHandle::load(reference));
    if (!mover)
        return false;
    out.unit = mover->unit();
    out.mover_slot = i32(mover->actor_contact_event());
    out.mover_to_mover_slot = i32(mover->mover_contact_event());
    return true;
}

void SimulatedPhysicsWorld::separate_active_movers(f32 dt)
{
    separate_movers(m_movers.active().data(), m_movers.active().size(), dt);
}

} // namespace ironfern
