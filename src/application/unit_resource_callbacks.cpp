/*
 * Builds, activates and tears down UnitResource objects for the resource system. The pointer that
 * load returns is what the other callbacks take: unload ends the life of the object and its render
 * resources, while bring in and bring out create and release its physics meshes in between.
 */
#include "application/unit_resource_callbacks.h"

#include "application/application.h"
#include "foundation/log.h"
#include "render/unit_resource.h"
#include "world/unit_flow.h"

namespace ironfern {

namespace {

PhysicsSdk *physics_of(void *user_data)
{
    return user_data ? static_cast<Application *>(user_data)->physics_sdk() : nullptr;
}

} // namespace

void *unit_resource_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *render_context)
{
    // The alignment is the type's own, but at least 8.
    MemoryBlock block = allocator.allocate(sizeof(UnitResource), alignof(UnitResource) > 8 ? alignof(UnitResource) : 8);
    if (!block.pointer)
        return nullptr;
    UnitResource *unit = new (block.pointer) UnitResource(allocator);
    unit->name = name;
    const char *error = nullptr;
    // The flow check runs only on a unit that was read in full; whichever step fails supplies the
    // reason through error.
    if (!unit->read(reader, error) || !check_unit_flow(*unit, format_id64(IdString64::from_id(name)), error)) {
        log_error("Unit", format_message("unit `%s` is damaged: %s", format_id64(IdString64::from_id(name)), error));
        // Placement new needs the destructor called by hand before the block goes back. Render
        // resources do not exist yet, so none are released here.
        unit->~UnitResource();
        allocator.deallocate(unit);
        return nullptr;
    }
    unit->create_render_resources(static_cast<RenderResourceContext *>(render_context));
    return unit;
}

void unit_resource_unload(void *, void *resource, Allocator &allocator, void *render_context)
{
    if (!resource)
        return;
    UnitResource *unit = static_cast<UnitResource *>(resource);
    unit->release_render_resources(static_cast<RenderResourceContext *>(render_context));
    unit->~UnitResource();
    allocator.deallocate(unit);
}

void unit_resource_bring_in(void *user_data, void *resource)
{
    if (!resource)
        return;
    UnitResource *unit = static_cast<UnitResource *>(resource);
    if (PhysicsSdk *physics = physics_of(user_data))
        unit->create_physics_meshes(*physics);
    // Runs without a physics SDK too; only the meshes depend on it.
    unit->bind_geometry_data();
}

void unit_resource_bring_out(void *user_data, void *resource)
{
    if (!resource)
        return;
    if (PhysicsSdk *physics = physics_of(user_data))
        static_cast<UnitResource *>(resource)->release_physics_meshes(*physics);
}

} // namespace ironfern
