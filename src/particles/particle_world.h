// A world's particle effects, as the engine has them before particles exist: no effect is ever made, so there are
// no particles to simulate and no requests (lines, raycasts, height grids, field samples) to hand the world.
// Made and destroyed by its world from the world's allocator; main thread. It counts the answers the world
// delivers, so what reaches it can be checked. The particle subsystem that replaces this keeps these names. A test
// or tool may lend another ParticleWorld to answer what scripts and levels ask of effects (lend; null takes them
// back); a lent one is not owned and must outlive the lending.
// Requests are records {u32 payload size, u32 tag, payload}; the world reads them (tags below).
#pragma once

#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/instance_counter.h"
#include "foundation/math_types.h"

namespace ironfern {

class JobManager;
class RenderWorldProxy;
class ResourceManager;
class SceneGraph;

// A particle raycast's hit as the physics world reports it.
struct ParticleRaycastHit {
    Vector3 position;
    Vector3 normal;
    f32 distance;
};

class ParticleWorld : public InstanceCounter<ParticleWorld> {
public:
    static constexpr u32 DEBUG_LINES_TAG = 0x15bff7efu;
    static constexpr u32 RAYCAST_TAG = 0x34a54731u;
    static constexpr u32 HEIGHT_GRID_TAG = 0x6b47e191u;
    static constexpr u32 FIELD_SAMPLES_TAG = 0xda17df7du;

    // What create_particles answers when no effect started (running effects have ids up to 0xfffffffd).
    static constexpr u32 NO_EFFECT = 0xfffffffeu;

    // What an effect linked to a unit's node does when the unit goes away.
    enum OrphanedPolicy : u32 { ORPHAN_DESTROY = 0, ORPHAN_STOP = 1, ORPHAN_UNLINK = 2 };

    ParticleWorld(ResourceManager *, JobManager &, RenderWorldProxy &) {}
    virtual ~ParticleWorld() = default;
    // Levels and scripts start, stop and destroy effects; without effects none starts.
    virtual u32 create_particles(IdString64 effect, const Matrix4x4 &pose)
    {
        return m_lent ? m_lent->create_particles(effect, pose) : NO_EFFECT;
    }
    virtual void destroy_particles(u32 id)
    {
        if (m_lent)
            m_lent->destroy_particles(id);
    }
    virtual void stop_spawning_particles(u32 id)
    {
        if (m_lent)
            m_lent->stop_spawning_particles(id);
    }
    virtual bool are_particles_playing(u32 id) { return m_lent && m_lent->are_particles_playing(id); }
    virtual void move_particles(u32 id, const Matrix4x4 &pose)
    {
        if (m_lent)
            m_lent->move_particles(id, pose);
    }
    // The effect follows node of the scene graph at local_pose from it; policy (OrphanedPolicy) says what happens
    // when the graph goes (remove_unit).
    virtual void link_particles(u32 id, const SceneGraph &graph, u32 node, const Matrix4x4 &local_pose, u32 policy)
    {
        if (m_lent)
            m_lent->link_particles(id, graph, node, local_pose, policy);
    }
    // The resource name of the running effect of that id; 0 for an id that names no effect.
    virtual IdString64 effect_resource(u32 id) { return m_lent ? m_lent->effect_resource(id) : IdString64(); }
    // The index of the variable name (an IdString32) in the effect resource, or -1 when it has none.
    virtual i32 find_variable(IdString64 effect, u32 name) { return m_lent ? m_lent->find_variable(effect, name) : -1; }
    virtual void set_variable(u32 id, u32 index, const Vector3 &value)
    {
        if (m_lent)
            m_lent->set_variable(id, index, value);
    }
    // The collision filter (an IdString32) every effect's collisions use.
    virtual void set_collision_filter(u32 filter)
    {
        if (m_lent)
            m_lent->set_collision_filter(filter);
    }
    void lend(ParticleWorld *lent) { m_lent = lent; }
    // A unit's scene graph goes away: effects following its nodes would stop following them. None exist here.
    void remove_unit(const SceneGraph &) {}
    // Hands over the requests gathered since the last call (out is emptied first); none without effects.
    void take_requests(Array<u8> &out) { out.clear(); }
    // request: the 8-byte request reference of the record.
    void deliver_raycast_result(u64 /*request*/, const ParticleRaycastHit &) { ++answers_delivered; }
    void deliver_field_samples(u64 /*request*/, const Vector4 * /*samples*/, u32 /*count*/) { ++answers_delivered; }
    u32 answers_delivered = 0;
    // The render handle the render world gives it (none while the render side is disabled).
    u32 render_handle = 0xffffffffu;

protected:
    // For a double lent to a world's particle world.
    ParticleWorld() = default;

private:
    ParticleWorld *m_lent = nullptr;
};

} // namespace ironfern
