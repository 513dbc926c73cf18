/*
 * Brings the PhysX library up in dependency order and takes it down again. Each creation step
 * needs the one before it, so the constructor stops at the first failure and leaves the later
 * pointers null, and the destructor tests those pointers to undo just what was reached.
 */
#include "physics/physx_context.h"

#include "physics/vehicle.h"

namespace ironfern {

void *PhysXAllocatorCallback::allocate(std::size_t size, const char *, const char *, int)
{
    return m_allocator.allocate(size, 16).pointer;
}

PhysXContext::PhysXContext(Allocator &owner, const PhysicsSdkConfig &settings)
    : m_allocator_callback(owner), m_settings(settings)
{
    m_foundation = PxCreateFoundation(PX_PHYSICS_VERSION, m_allocator_callback, m_error_callback);
    if (!m_foundation)
        return;
    PxTolerancesScale scale;
    scale.length = 1.0f;
    scale.mass = 1000.0f;
    scale.speed = 10.0f;
    m_physics = PxCreateBasePhysics(PX_PHYSICS_VERSION, *m_foundation, scale, false, nullptr);
    if (!m_physics)
        return;
    PxRegisterHeightFields(*m_physics);
    PxInitExtensions(*m_physics);
    init_vehicle_sdk(*m_physics);
    const i32 threads = m_settings.cpu_dispatcher_threads;
    m_dispatcher = PxDefaultCpuDispatcherCreate(threads > 0 ? PxU32(threads) : 0u, nullptr);
    // With 2 threads there are two dispatchers, one with two workers and one with none. With 0 or
    // fewer the first already has no workers, so both pointers share it.
    m_immediate_dispatcher = threads > 0 ? PxDefaultCpuDispatcherCreate(0u, nullptr) : m_dispatcher;
}

PhysXContext::~PhysXContext()
{
    if (m_physics) {
        close_vehicle_sdk();
    }
    // A shared dispatcher must be released once, hence the comparison while m_dispatcher is still
    // set.
    if (m_immediate_dispatcher && m_immediate_dispatcher != m_dispatcher)
        m_immediate_dispatcher->release();
    m_immediate_dispatcher = nullptr;
    if (m_dispatcher) {
        m_dispatcher->release();
        m_dispatcher = nullptr;
    }
    if (m_physics) {
        PxCloseExtensions();
        m_physics->release();
        m_physics = nullptr;
    }
    if (m_foundation) {
        m_foundation->release();
        m_foundation = nullptr;
    }
}

} // namespace ironfern
