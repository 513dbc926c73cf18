// Clothing, through the world's backend.
#include "physics/simulated_physics_world.h"

namespace ironfern {

// Forwards the clothing calls to m_clothing, the world's backend, and keeps no state of its own.
// Destroying a null clothing is ignored here; the other calls hand their arguments on as they
// come, without a check.
void SimulatedPhysicsWorld::update_clothing(f32 dt)
{
    m_clothing->update(dt);
}

Clothing *SimulatedPhysicsWorld::create_clothing(const u8 *clothing_table, u32 entry, SceneGraph &graph,
                                                 MeshObject *mesh)
{
    return m_clothing->create(clothing_table, entry, graph, mesh);
}

void SimulatedPhysicsWorld::destroy_clothing(Clothing *clothing)
{
    if (clothing)
        m_clothing->destroy(clothing);
}

ApexRenderer *SimulatedPhysicsWorld::clothing_renderer()
{
    return m_clothing->renderer();
}

void SimulatedPhysicsWorld::set_observer(const Matrix4x4 &pose)
{
    m_clothing->set_observer(pose);
}

} // namespace ironfern
