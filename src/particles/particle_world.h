// A world's particle effects, as the engine has them before particles exist: no effect is ever made, so there are
// no particles to simulate and no requests (lines, raycasts, height grids, field samples) to hand the world.
// Made and destroyed by its world from the world's allocator; main thread. It counts the answers the world
// delivers, so what reaches it can be checked. The particle subsystem that replaces this keeps these names.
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

    ParticleWorld(ResourceManager *, JobManager &, RenderWorldProxy &) {}
    // Levels start, stop and destroy their effects; without effects none starts.
    u32 create_particles(IdString64 /*effect*/, const Matrix4x4 & /*pose*/) { return NO_EFFECT; }
    void destroy_particles(u32 /*id*/) {}
    void stop_spawning_particles(u32 /*id*/) {}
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
};

} // namespace ironfern
