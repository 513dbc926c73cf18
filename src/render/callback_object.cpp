/*
 * Builds the render side of a callback object and forwards its virtual calls to the callbacks,
 * passing the user data that create returned. That user data stays null without a create callback,
 * and the destructor hands it to destroy.
 */
#include "render/callback_object.h"

#include <cstddef>
#include <cstring>

namespace ironfern {

// The copy below is a plain run of bytes, so a field moved across this boundary would silently
// join or leave it.
static_assert(offsetof(CallbackObject, culling_flags) == CALLBACK_DESCRIPTION_COPIED);

CallbackRenderObject::CallbackRenderObject(const CallbackObject &game_side, Allocator &render_allocator,
                                           RenderInterface *render_interface, void *user_argument)
    : RenderObject(RENDER_OBJECT_TYPE_CALLBACK_OBJECT), allocator(&render_allocator)
{
    void *user_data = nullptr;
    if (game_side.create)
        user_data = game_side.create(CallbackCreateContext{&render_allocator, render_interface, user_argument});
    std::memcpy(static_cast<void *>(&description), &game_side, CALLBACK_DESCRIPTION_COPIED);
    // These two fields lie past the copied bytes. The user data must come from create, not from
    // the game side's description.
    description.culling_flags = 0;
    description.user_data = user_data;
}

CallbackRenderObject::~CallbackRenderObject()
{
    if (description.destroy)
        description.destroy(description.user_data, allocator);
}

void CallbackRenderObject::create_resources(RenderResourceContext *context)
{
    if (description.create_resources)
        description.create_resources(description.user_data, context);
}

void CallbackRenderObject::release_resources(RenderResourceContext *context)
{
    if (description.release_resources)
        description.release_resources(description.user_data, context);
}

void CallbackRenderObject::apply(u32 sub_operation, const void *payload)
{
    // The render world calls the update callback itself, with its object lookup; this is for callers without one.
    if (description.update)
        description.update(description.user_data, sub_operation, payload, nullptr);
}

} // namespace ironfern
