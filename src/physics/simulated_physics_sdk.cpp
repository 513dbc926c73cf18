/*
 * Ties the simulation library's lifetime to the SDK object and hands out what is built on it. The
 * constructor makes the PhysXContext, and mesh and world creation then go through physics(), which
 * is null if the library did not start, so each of them tests it first. Meshes leave as untyped
 * pointers, and the caller must return each to the release method of its own kind, because the
 * cast there is unchecked.
 */
#include "physics/simulated_physics_sdk.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "physics/physics_world_settings.h"
#include "physics/physx_context.h"
#include "physics/simulated_physics_world.h"
#include "platform/physx/px_geometry.h"

#include <cstring>

namespace ironfern {

SimulatedPhysicsSdk::SimulatedPhysicsSdk(JobManager &job_manager, const PhysicsSdkConfig &config)
    : PhysicsSdk(job_manager, config), m_allocator("physics_sdk", *default_allocator(), 1)
{
    m_context = m_allocator.make_new<PhysXContext>(m_allocator, config);
}

SimulatedPhysicsSdk::~SimulatedPhysicsSdk()
{
    // The context is deleted in the body, while m_allocator, which it was made from and still
    // draws on, is alive; members are destroyed only afterwards.
    m_allocator.make_delete(m_context);
    m_context = nullptr;
}

PxPhysics *SimulatedPhysicsSdk::physics() const
{
    return m_context ? m_context->physics() : nullptr;
}

const PhysicsSdkConfig *SimulatedPhysicsSdk::sdk_settings() const
{
    return m_context ? &m_context->settings() : nullptr;
}

void *SimulatedPhysicsSdk::create_triangle_mesh(const u8 *cooked, u32 size)
{
    PxPhysics *library = physics();
    if (!library || !cooked)
        return nullptr;
    // The stream wraps the caller's bytes, which need to stay valid until the call returns.
    PxDefaultMemoryInputData input(cooked, size);
    return library->createTriangleMesh(input);
}

void *SimulatedPhysicsSdk::create_convex_mesh(const u8 *cooked, u32 size)
{
    PxPhysics *library = physics();
    if (!library || !cooked)
        return nullptr;
    PxDefaultMemoryInputData input(cooked, size);
    return library->createConvexMesh(input);
}

void *SimulatedPhysicsSdk::create_height_field(const u8 *cooked, u32 size)
{
    PxPhysics *library = physics();
    if (!library || !cooked)
        return nullptr;
    PxDefaultMemoryInputData input(cooked, size);
    return library->createHeightField(input);
}

void SimulatedPhysicsSdk::release_triangle_mesh(void *mesh)
{
    if (mesh)
        static_cast<PxTriangleMesh *>(mesh)->release();
}

void SimulatedPhysicsSdk::release_convex_mesh(void *mesh)
{
    if (mesh)
        static_cast<PxConvexMesh *>(mesh)->release();
}

void SimulatedPhysicsSdk::release_height_field(void *field)
{
    if (field)
        static_cast<PxHeightField *>(field)->release();
}

PhysicsWorld *SimulatedPhysicsSdk::create_world(LineObjects &lines, const void *settings)
{
    // Without a library the base class decides what the caller gets.
    if (!physics())
        return PhysicsSdk::create_world(lines, settings);
    // Null settings keep the struct's defaults, 60 steps a second with at most 4 substeps.
    // Otherwise all 20 bytes are copied, which asks nothing of the source's alignment, and the
    // caller's record is not needed afterwards.
    PhysicsWorldSettings copy;
    if (settings)
        std::memcpy(&copy, settings, sizeof(copy));
    return m_allocator.make_new<SimulatedPhysicsWorld>(*this, lines, copy);
}

void SimulatedPhysicsSdk::destroy_world(PhysicsWorld *world)
{
    m_allocator.make_delete(world);
}

void SimulatedPhysicsSdk::start_apex(ResourceManager *, void *)
{
    // The flag belongs to this object, so repeated calls log the warning once.
    if (m_told_no_clothing)
        return;
    m_told_no_clothing = true;
    log_warning("Physics", "Clothing is unavailable on this platform: no clothing will be simulated");
}

} // namespace ironfern
