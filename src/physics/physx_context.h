// The simulation library as one process has it: foundation, physics object, extensions, vehicle start-up and the
// CPU dispatchers, started in that order by the constructor and shut down in the reverse order by the destructor.
// The library's memory comes from a locked "physics" proxy over the SDK's allocator (the library calls it from its
// dispatcher threads too) and its reports go through PhysXErrorCallback. Creation results are passed on unchecked: a
// null physics object means worlds get no scene. Clothing never starts on this platform, so its slots stay null.
// Made and destroyed by the SDK on the main thread.
#pragma once

#include "foundation/proxy_allocator.h"
#include "physics/physics_sdk.h"
#include "physics/physx_error_report.h"
#include "platform/physx/px_physics.h"

namespace ironfern {

class PhysXAllocatorCallback final : public PxAllocatorCallback {
public:
    explicit PhysXAllocatorCallback(Allocator &backing) : m_allocator("physics", backing, 1) {}
    void *allocate(std::size_t size, const char *, const char *, int) override;
    void deallocate(void *pointer) override { m_allocator.deallocate(pointer); }
    ProxyAllocator &allocator() { return m_allocator; }

private:
    ProxyAllocator m_allocator;
};

class PhysXContext {
public:
    PhysXContext(Allocator &owner, const PhysicsSdkConfig &settings);
    ~PhysXContext();
    PhysXContext(const PhysXContext &) = delete;
    PhysXContext &operator=(const PhysXContext &) = delete;

    PxPhysics *physics() const { return m_physics; }
    PxDefaultCpuDispatcher *dispatcher() const { return m_dispatcher; }
    // A dispatcher without threads, for scenes whose every step is fetched as soon as it is begun: handing such a
    // step to a worker would only add the hand-over and a wait to it.
    PxDefaultCpuDispatcher *immediate_dispatcher() const { return m_immediate_dispatcher; }
    const PhysicsSdkConfig &settings() const { return m_settings; }
    PhysXAllocatorCallback &allocator_callback() { return m_allocator_callback; }

private:
    PhysXAllocatorCallback m_allocator_callback;
    PhysXErrorCallback m_error_callback;
    PxFoundation *m_foundation = nullptr;
    PxPhysics *m_physics = nullptr;
    PxDefaultCpuDispatcher *m_dispatcher = nullptr;
    PxDefaultCpuDispatcher *m_immediate_dispatcher = nullptr;
    PhysicsSdkConfig m_settings;
};

} // namespace ironfern
