// The physics SDK as the engine has it with physics off: no simulation library is behind it, worlds get no
// physics worlds, and clothing is never set up. It keeps its configuration and the global physics properties so
// the start-up order can be checked. Owned by the Application; main thread. Nothing fails.
// The physics subsystem that replaces this keeps these names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class JobManager;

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
    PhysicsSdk(const PhysicsSdk &) = delete;
    PhysicsSdk &operator=(const PhysicsSdk &) = delete;

    const PhysicsSdkConfig &config() const { return m_config; }
    JobManager &job_manager() { return *m_job_manager; }

private:
    JobManager *m_job_manager;
    PhysicsSdkConfig m_config;
};

// The physics_properties resource every new physics world reads; null clears it.
void set_global_physics_properties(const void *properties);
const void *global_physics_properties();

} // namespace ironfern
