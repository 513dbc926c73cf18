// The drawing of a shadow view's visible objects: a list of (object index in the render world's object table, type
// id) pairs turned into recorded draws for the view's camera.
//
// draw_shadow_objects draws one list into one render context, choosing the routine by type id: meshes draw
// themselves; line objects draw their lines; a LOD object draws the meshes its steps select for the LOD camera,
// each only when the mesh casts shadows (culling flag 0x2) and is shown in shadows (visibility bit 0x2); a callback
// object's draw callback gets a ShadowDrawContext; APEX renderables are gathered and drawn after everything else in
// one call. Terrain, GUI and particle drawables have no render side yet, and no platform this engine builds for
// draws APEX renderables (physics/clothing.h): those kinds record nothing. Any other type id is skipped.
//
// An atlas view is drawn on the thread pool: queue_render_world_kernel records the view's viewport and scissor into a
// set-up context of its own and cuts the list into chunks of SHADOW_CHUNK_OBJECTS, each with its own render context,
// resource context and "render_world_kernel" task, which it appends to the caller's task list. The caller queues the
// tasks (ThreadPool::add_tasks), waits for every chunk's done word (ThreadPool::wait_for(*done, 0)), then executes and
// releases the resource contexts. A cascade slice is drawn by the job manager through shadow_render_kernel.
//
// Threads: queue_render_world_kernel on the renderer thread, before the tasks are queued. The tasks and jobs run on
// pool workers (and waiting threads) at once, each writing only its own contexts and done word and only reading the
// params, the object table and the objects; none of those may change until every chunk and job is done. A task
// publishes its done word with a release store, the waiter reads it with an acquire load, so the chunk's contexts are
// complete once the word reads 1.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "foundation/thread_pool.h"

#include <atomic>

namespace ironfern {

class ApexRenderer;
class JobManager;
class RenderCamera;
class RenderContext;
class RenderDevice;
class RenderObject;
class RenderResourceContext;
class RenderResourceSet;
class RenderViewport;
class RenderWorld;
class ShaderVariableBlock;
struct JobDecl;
struct NormalizedViewport;
struct OccluderSet;
struct ResourceGeneratorContext;

inline constexpr u32 SHADOW_CHUNK_OBJECTS = 128;
// Marks particle draws made for cascades: they sort apart from the atlas's.
inline constexpr u64 SHADOW_CASCADE_PARTICLE_KEY = u64(1) << 44;

// What a shadow view hands to its drawing; the caller keeps it alive until every chunk or job of the view is done.
// The id of the global scalar that tells shaders a cascade (1) from an atlas view (0) is drawn. Shaders know the
// variable by this id; the name hashes to another.
inline constexpr u32 SHADOW_VIEW_SCALAR = 0xF682B26Bu;

struct ShadowDrawParams {
    // Its view and projection select the LOD steps (the cascades pass the main camera). Both cameras are required.
    const RenderCamera *lod_camera = nullptr;
    // Every object is drawn for it.
    const RenderCamera *camera = nullptr;
    // Handed on to draw callbacks only; null for cascades.
    const RenderViewport *viewport = nullptr;
    RenderWorld *world = nullptr;
    RenderDevice *device = nullptr;
    RenderResourceSet *resource_set = nullptr;
    // The base key of every draw of the view.
    u64 sort_key = 0;
    f32 lod_multiplier = 1.0f;
    JobManager *job_manager = nullptr;
    // For draw callbacks (an atlas view passes a record that found nothing).
    const OccluderSet *occluder_search = nullptr;
    ApexRenderer *apex_renderer = nullptr;
};

// What a callback object's draw callback receives as its draw context when drawn into a shadow view.
struct ShadowDrawContext {
    RenderContext *context;
    const RenderCamera *camera;
    const RenderCamera *lod_camera;
    const RenderViewport *viewport;
    RenderWorld *world;
    RenderDevice *device;
    RenderResourceSet *resource_set;
    const OccluderSet *occluder_search;
    u64 sort_key;
    const ShaderVariableBlock *globals;
    JobManager *job_manager;
    void *unused;
    // The LOD camera's view × projection.
    Matrix4x4 view_projection;
};

// One chunk of an atlas view.
struct RenderWorldKernelChunk {
    const u32 *indices;
    const u32 *type_ids;
    const ShadowDrawParams *params;
    RenderObject *const *objects;
    RenderContext *context;
    RenderResourceContext *resource_context;
    const ShaderVariableBlock *globals;
    u32 count;
    // 0 while pending, 1 once drawn.
    std::atomic<i32> *done;
};

// Draws entries 0 to count - 1 (objects[indices[i]] of kind type_ids[i]) into context. atlas: false for cascades,
// whose particle draws carry SHADOW_CASCADE_PARTICLE_KEY. resource_context and globals may be null.
void draw_shadow_objects(const u32 *indices, const u32 *type_ids, const ShadowDrawParams &params,
                         RenderObject *const *objects, RenderContext &context, RenderResourceContext *resource_context,
                         const ShaderVariableBlock *globals, u32 count, bool atlas);

// The key a particle drawable of a shadow view draws with.
inline u64 shadow_particle_sort_key(u64 sort_key, bool atlas)
{
    return atlas ? sort_key : sort_key | SHADOW_CASCADE_PARTICLE_KEY;
}

// Records the set-up context (layer index, the context's layer config and resources, one viewport and one scissor
// rectangle under sort_key) and, for n objects, ceil(n / 128) chunks: each a render context (appended to the
// context's list after the set-up one, in chunk order), a resource context from the device (resource_contexts, one per
// chunk), a done word of 4 bytes from done_allocator set to 0, and a "render_world_kernel" task appended to tasks.
// chunks and resource_contexts are resized to the chunk count and must not change until the tasks are done; the
// tasks point into chunks. indices and type_ids must stay until then too. The caller frees the done words.
void queue_render_world_kernel(Allocator &done_allocator, const NormalizedViewport &viewport, u32 layer_index,
                               const u32 *indices, const u32 *type_ids, u32 n, u64 sort_key,
                               Array<RenderResourceContext *> &resource_contexts, const ShadowDrawParams &params,
                               Array<RenderWorldKernelChunk> &chunks, ResourceGeneratorContext &context,
                               Array<ThreadPoolTask> &tasks);

// The task of one chunk (a RenderWorldKernelChunk): its objects drawn as an atlas view, then its done word set.
void render_world_kernel_task(void *chunk);

// The kernel of a cascade's "render_kernel" job. Parameter slots: 0 object indices and 1 type ids (u32 per item);
// 2 the ShadowDrawParams, 3 the object table (RenderObject *const *) and 6 the globals (ShaderVariableBlock), each
// given directly with stride 0; 4 and 5 per job (JOB_PARAMETER_PER_JOB): arrays of RenderContext and
// RenderResourceContext pointers, one per job.
void shadow_render_kernel(JobDecl *slice);

} // namespace ironfern
