// The physics SDK as the engine has it with physics off: no simulation library is behind it, worlds get no
// physics worlds, and clothing is never set up. It keeps its configuration and the global physics properties so
// the start-up order can be checked. A world's request for a physics world answers null (the world runs without
// one, as with physics disabled) and is counted. Owned by the Application; main thread. Nothing fails.
// The physics subsystem that replaces this keeps these names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class JobManager;
class LineObjects;
class PhysicsWorld;

struct PhysicsSdkConfig {
    i32 cpu_dispatcher_threads = 2;
    bool gpu_acceleration = false;
    f32 apex_cloth_lod_unit_cost = 0.0001f;
};

class PhysicsSdk {
public:
    PhysicsSdk(JobManager &job_manager, const PhysicsSdkConfig &config) : m_job_manager(&job_manager), m_config(config)
    {
    }
    virtual ~PhysicsSdk() = default;
    PhysicsSdk(const PhysicsSdk &) = delete;
    PhysicsSdk &operator=(const PhysicsSdk &) = delete;

    // The mesh objects of actor shapes, made from cooked bytes. Without a simulation library no object is made
    // (null) and releasing is never asked for; a physics subsystem overrides them.
    virtual void *create_triangle_mesh(const u8 *cooked, u32 size);
    virtual void *create_convex_mesh(const u8 *cooked, u32 size);
    virtual void *create_height_field(const u8 *cooked, u32 size);
    virtual void release_triangle_mesh(void *mesh);
    virtual void release_convex_mesh(void *mesh);
    virtual void release_height_field(void *field);

    const PhysicsSdkConfig &config() const { return m_config; }
    JobManager &job_manager() { return *m_job_manager; }

    // settings: bytes 4 to 23 of the world's WorldConfig. Null: no simulation library to make the world with.
    virtual PhysicsWorld *create_world(LineObjects &, const void *)
    {
        ++m_world_requests;
        return nullptr;
    }
    virtual void destroy_world(PhysicsWorld *) {}
    u32 world_requests() const { return m_world_requests; }

private:
    u32 m_world_requests = 0;
    JobManager *m_job_manager;
    PhysicsSdkConfig m_config;
};

// The physics_properties resource every new physics world reads; null clears it.
void set_global_physics_properties(const void *properties);
const void *global_physics_properties();

} // namespace ironfern
