/*
 * Adapts the untyped callbacks of the resource manager to the static functions of LevelResource.
 * Load and unload pass on the render context and ignore the user data; bring-in and bring-out use
 * the user data to reach the physics SDK.
 */
#include "application/level_resource_callbacks.h"

#include "application/application.h"
#include "world/level_resource.h"

namespace ironfern {
namespace level_resource_callbacks_detail {

PhysicsSdk *physics_of(void *user_data)
{
    // The cast is unchecked: user data that is not null must have been stored as an Application
    // pointer.
    return user_data ? static_cast<Application *>(user_data)->physics_sdk() : nullptr;
}

} // namespace level_resource_callbacks_detail

void *level_resource_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *render_context)
{
    return LevelResource::load(name, reader, allocator, static_cast<RenderResourceContext *>(render_context));
}

void level_resource_unload(void *, void *resource, Allocator &allocator, void *render_context)
{
    LevelResource::unload(resource, allocator, static_cast<RenderResourceContext *>(render_context));
}

void level_resource_bring_in(void *user_data, void *resource)
{
    // The SDK is asked for anew at each call, here and in bring-out, and may be null.
    LevelResource::bring_in(resource, level_resource_callbacks_detail::physics_of(user_data));
}

void level_resource_bring_out(void *user_data, void *resource)
{
    LevelResource::bring_out(resource, level_resource_callbacks_detail::physics_of(user_data));
}

} // namespace ironfern
