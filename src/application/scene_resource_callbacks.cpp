/*
 * Creates, fills and destroys SceneResource objects for the resource manager, keeping two kinds of
 * dependent objects in step with them. Device objects are requested at the end of a load and
 * released at unload. Physics meshes come and go with bring-in and bring-out, through the SDK that
 * scene_physics finds from the user data.
 */
#include "application/scene_resource_callbacks.h"

#include "application/application.h"
#include "foundation/log.h"
#include "render/scene_resource.h"

namespace ironfern {

namespace {

PhysicsSdk *scene_physics(void *user_data)
{
    return user_data ? static_cast<Application *>(user_data)->physics_sdk() : nullptr;
}

} // namespace

void *scene_resource_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *render_context)
{
    // Raw memory plus placement new, so each way out must run the destructor by hand before
    // deallocate.
    MemoryBlock block = allocator.allocate(sizeof(SceneResource), 8);
    if (!block.pointer)
        return nullptr;
    SceneResource *scene = new (block.pointer) SceneResource(allocator);
    const char *error = nullptr;
    if (!scene->read(reader, error)) {
        log_error("Scene", format_message("scene `%s` is damaged: %s", format_id64(IdString64::from_id(name)), error));
        scene->~SceneResource();
        allocator.deallocate(scene);
        return nullptr;
    }
    // Only after a successful read, so the failure path above has no device objects to release.
    scene->create_render_resources(static_cast<RenderResourceContext *>(render_context));
    return scene;
}

void scene_resource_unload(void *user_data, void *resource, Allocator &allocator, void *render_context)
{
    if (!resource)
        return;
    SceneResource *scene = static_cast<SceneResource *>(resource);
    scene->release_render_resources(static_cast<RenderResourceContext *>(render_context));
    // Runs after a bring-out too; both releases come before the destructor, while the scene still
    // holds its objects.
    if (PhysicsSdk *physics = scene_physics(user_data))
        scene->release_physics_meshes(*physics);
    scene->~SceneResource();
    allocator.deallocate(scene);
}

void scene_resource_bring_in(void *user_data, void *resource)
{
    if (!resource)
        return;
    if (PhysicsSdk *physics = scene_physics(user_data))
        static_cast<SceneResource *>(resource)->create_physics_meshes(*physics);
}

void scene_resource_bring_out(void *user_data, void *resource)
{
    if (!resource)
        return;
    if (PhysicsSdk *physics = scene_physics(user_data))
        static_cast<SceneResource *>(resource)->release_physics_meshes(*physics);
}

} // namespace ironfern
