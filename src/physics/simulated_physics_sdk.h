// The physics SDK with a simulation behind it: it starts the simulation library (PhysXContext) when made and shuts
// it down when destroyed, makes each game world's SimulatedPhysicsWorld, and turns cooked mesh bytes into the
// library's mesh objects. One per process (the library allows one foundation), made by the Application after the
// resource manager and destroyed after every world and package is gone. Everything it and the library allocate
// comes from its locked "physics_sdk" proxy. Clothing does not exist on this platform: start_apex only says so,
// once. Main thread; a mesh made from foreign or truncated bytes is null with a report naming what failed.
#pragma once

#include "foundation/proxy_allocator.h"
#include "physics/physics_sdk.h"

namespace ironfern {

class PhysXContext;
class PxPhysics;
class ResourceManager;

class SimulatedPhysicsSdk final : public PhysicsSdk {
public:
    // Switches the debug drawing of every world reads.
    enum DebugSwitch : u32 { DRAW_ACTORS, DRAW_RAY_QUERIES, DRAW_OVERLAP_QUERIES, DRAW_MOVERS, DRAW_VEHICLES };

    SimulatedPhysicsSdk(JobManager &job_manager, const PhysicsSdkConfig &config);
    ~SimulatedPhysicsSdk() override;

    void *create_triangle_mesh(const u8 *cooked, u32 size) override;
    void *create_convex_mesh(const u8 *cooked, u32 size) override;
    void *create_height_field(const u8 *cooked, u32 size) override;
    void release_triangle_mesh(void *mesh) override;
    void release_convex_mesh(void *mesh) override;
    void release_height_field(void *field) override;

    // settings: the 20 bytes of a PhysicsWorldSettings. Null without a simulation library.
    PhysicsWorld *create_world(LineObjects &lines, const void *settings) override;
    void destroy_world(PhysicsWorld *world) override;

    void start_apex(ResourceManager *resource_manager, void *render_interface);
    // Clothing's render side; there is none here.
    void *apex_render_interface() const { return nullptr; }
    // Null when the library could not be started.
    const PhysicsSdkConfig *sdk_settings() const;

    bool debug_switch(DebugSwitch which) const { return m_debug[which]; }
    void set_debug_switch(DebugSwitch which, bool on) { m_debug[which] = on; }

    // Null when the library could not be started.
    PhysXContext *context() const { return m_context; }
    PxPhysics *physics() const;
    ProxyAllocator &allocator() { return m_allocator; }

private:
    ProxyAllocator m_allocator;
    bool m_debug[5] = {};
    bool m_told_no_clothing = false;
    PhysXContext *m_context = nullptr;
};

} // namespace ironfern
