// A render object whose behaviour is a set of callbacks (terrain decoration is one user): the game side fills a
// 96-byte description and registers it with its world's RenderWorldProxy, which builds the render side on the game
// thread: the create callback is called there with {render allocator, render interface, user argument} and its
// result becomes the render side's user data; the render side keeps a copy of the description's first 80 bytes.
// Any callback may be null and is then skipped. Threads: the create callback runs on the thread that registers the
// object; every other callback runs on the renderer thread (or on the main thread when there is none), the update
// callback also in the render world's update job on a pool thread while the renderer waits for it; one at a time,
// from the application of the object's create message to that of its destroy message or the render world's end.
#pragma once

#include "render/render_object.h"

namespace ironfern {

class Allocator;
class RenderInterface;
class RenderObjectLookup;
class RenderSceneGraph;
class RenderWorld;
class StateReflectionStream;

// Where an object hangs: a node of a scene graph, named by the graph's render handle; the render world fills in the
// render-side graph it resolves the handle to (null when the handle names no scene graph).
struct RenderAttachment {
    u32 node;
    u32 scene_graph_handle;
    RenderSceneGraph *scene_graph;
};

// What the culling-info callback fills at creation: the culling flags (the render world's RENDER_CULLING_* bits),
// the local bounds, and the attachment whose node gives the pose (null: the object sits at the origin).
struct CullingInfo {
    u32 culling_flags;
    f32 min[3];
    f32 max[3];
    RenderAttachment *attachment;
};

// What the create callback receives.
struct CallbackCreateContext {
    Allocator *render_allocator;
    RenderInterface *render_interface;
    void *user_argument;
};

struct CallbackObject {
    u32 type_tag = 0;
    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;
    void *(*create)(const CallbackCreateContext &context) = nullptr;
    // (user data, the render world's allocator) when the render side goes.
    void (*destroy)(void *user_data, Allocator *world_allocator) = nullptr;
    void (*create_resources)(void *user_data, RenderResourceContext *context) = nullptr;
    void (*release_resources)(void *user_data, RenderResourceContext *context) = nullptr;
    void (*attach)(void *user_data, RenderWorld *world) = nullptr;
    // (user data, draw context, the current item of the kernel's index array, items left in the slice).
    void (*draw)(void *user_data, void *draw_context, const u32 *item, u32 items_left) = nullptr;
    // Each message posted for the object: (user data, sub-operation, payload, lookup).
    void (*update)(void *user_data, u32 sub_operation, const void *payload, const RenderObjectLookup *lookup) = nullptr;
    void (*culling_info)(void *user_data, CullingInfo *info) = nullptr;
    // The render side's own fields; the game side's copies are not read.
    u32 culling_flags = 0;
    void *user_data = nullptr;
};
static_assert(sizeof(CallbackObject) == 96, "the description is 96 bytes");

// Bytes of the description the render side copies: everything before the culling flags.
inline constexpr u32 CALLBACK_DESCRIPTION_COPIED = 80;

class CallbackRenderObject final : public RenderObject {
public:
    // The copy of description's first 80 bytes, the user data from its create callback (called here).
    CallbackRenderObject(const CallbackObject &description, Allocator &render_allocator,
                         RenderInterface *render_interface, void *user_argument);
    // The destroy callback with the user data and the render allocator.
    ~CallbackRenderObject() override;

    void create_resources(RenderResourceContext *context) override;
    void release_resources(RenderResourceContext *context) override;
    void apply(u32 sub_operation, const void *payload) override;

    CallbackObject description;
    Allocator *allocator;
};

} // namespace ironfern
