#include "render/shadow_object_drawing.h"

#include "foundation/job_decl.h"
#include "foundation/temp_allocator.h"
#include "render/callback_object.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_device.h"
#include "render/render_line_objects.h"
#include "render/render_lod_object.h"
#include "render/render_mesh_object.h"
#include "render/render_object.h"
#include "render/render_scene_graph.h"
#include "render/render_world.h"
#include "render/resource_generator_context.h"
#include "scene/matrix_product.h"

namespace ironfern {

namespace shadow_object_drawing_detail {

// Entries between the levels of the prefetch chain.
constexpr u32 PREFETCH_STEP = 6;

const RenderMeshObject *mesh_at(const u32 *indices, const u32 *type_ids, RenderObject *const *objects, u32 j)
{
    return type_ids[j] == RENDER_OBJECT_TYPE_MESH ? static_cast<const RenderMeshObject *>(objects[indices[j]])
                                                  : nullptr;
}

// A mesh's draw chases pointers: the object table, the object, its batch array (and scene graph node), the batches'
// draw records, each a likely cache miss in a large world and each waiting for the one before. Before entry i is
// drawn, the entries further ahead have their next level asked for, so that the misses of several draws overlap
// instead of following one another. Prefetches only: nothing is read that the drawing would not read. Positions
// before the list's start (i < 0) fill the chain before the first draw.
[[gnu::always_inline]] inline void prefetch_mesh_draws(const u32 *indices, const u32 *type_ids,
                                                       RenderObject *const *objects, i64 i, u32 count)
{
    constexpr i64 S = PREFETCH_STEP;
    auto at = [&](i64 ahead) { return i + ahead >= 0 && i + ahead < i64(count); };
    if (at(4 * S))
        __builtin_prefetch(objects + indices[i + 4 * S]);
    if (at(3 * S))
        if (const RenderMeshObject *m = mesh_at(indices, type_ids, objects, u32(i + 3 * S)))
            // The fields a draw reads share the object's first line.
            __builtin_prefetch(m);
    if (at(2 * S))
        if (const RenderMeshObject *m = mesh_at(indices, type_ids, objects, u32(i + 2 * S))) {
            __builtin_prefetch(m->batches.data());
            const RenderSceneGraph *graph = m->scene_graph;
            if (graph && m->node < graph->current.size())
                __builtin_prefetch(graph->current.data() + m->node);
        }
    if (at(S))
        if (const RenderMeshObject *m = mesh_at(indices, type_ids, objects, u32(i + S))) {
            // A mesh of many batches has its first few fetched: enough to start, without flooding the queue.
            const u32 n = m->batches.size() < 4 ? m->batches.size() : 4;
            for (u32 b = 0; b < n; ++b) {
                const char *record = reinterpret_cast<const char *>(m->batches[b].draw_record);
                __builtin_prefetch(record);
                __builtin_prefetch(record + 64);
            }
        }
}

} // namespace shadow_object_drawing_detail

using shadow_object_drawing_detail::prefetch_mesh_draws;

void draw_shadow_objects(const u32 *indices, const u32 *type_ids, const ShadowDrawParams &params,
                         RenderObject *const *objects, RenderContext &context, RenderResourceContext *resource_context,
                         const ShaderVariableBlock *globals, u32 count, bool atlas)
{
    const Matrix4x4 view_projection = matrix_product(params.lod_camera->view, params.lod_camera->projection);
    const RenderCamera &camera = *params.camera;
    TempAllocator scratch;
    Array<u32> apex(scratch);
    Array<u32> selected(scratch);
    for (i64 i = -4 * i64(shadow_object_drawing_detail::PREFETCH_STEP); i < 0; ++i)
        prefetch_mesh_draws(indices, type_ids, objects, i, count);
    for (u32 i = 0; i < count; ++i) {
        prefetch_mesh_draws(indices, type_ids, objects, i, count);
        const u32 index = indices[i];
        RenderObject *object = objects[index];
        switch (type_ids[i]) {
        case RENDER_OBJECT_TYPE_MESH:
            static_cast<const RenderMeshObject *>(object)->render(context, camera, params.sort_key);
            break;
        case RENDER_OBJECT_TYPE_LINE_OBJECTS:
            static_cast<RenderLineObjects *>(object)->render(context, camera, params.device, params.resource_set,
                                                             globals);
            break;
        case RENDER_OBJECT_TYPE_LOD_OBJECT: {
            selected.clear();
            static_cast<const RenderLODObject *>(object)->select_meshes(view_projection, selected,
                                                                        params.lod_multiplier);
            for (u32 s : selected) {
                // A step names its unit's meshes; one that casts no shadow, or is hidden from shadows, stays out.
                const RenderObject *candidate = objects[s];
                if (!candidate || candidate->type_id != RENDER_OBJECT_TYPE_MESH)
                    continue;
                const auto *mesh = static_cast<const RenderMeshObject *>(candidate);
                if ((mesh->flags & RENDER_CULLING_SHADOW_CASTER) && (mesh->visibility & 0x2))
                    mesh->render(context, camera, params.sort_key);
            }
            break;
        }
        case RENDER_OBJECT_TYPE_CALLBACK_OBJECT: {
            const CallbackObject &description = static_cast<const CallbackRenderObject *>(object)->description;
            if (!description.draw)
                break;
            ShadowDrawContext draw{&context,
                                   &camera,
                                   params.lod_camera,
                                   params.viewport,
                                   params.world,
                                   params.device,
                                   params.resource_set,
                                   params.occluder_search,
                                   params.sort_key,
                                   globals,
                                   params.job_manager,
                                   nullptr,
                                   view_projection};
            description.draw(description.user_data, &draw, indices + i, count - i);
            break;
        }
        case RENDER_OBJECT_TYPE_PARTICLE_DRAWABLES:
            // Particle worlds have no render side yet: no drawable can be listed. When they do, they draw with
            // shadow_particle_sort_key(params.sort_key, atlas).
            (void)atlas;
            break;
        case RENDER_OBJECT_TYPE_TERRAIN:
        case RENDER_OBJECT_TYPE_GUI:
            // No render side yet.
            break;
        case RENDER_OBJECT_TYPE_APEX_RENDERABLES:
            apex.push_back(index);
            break;
        default:
            break;
        }
    }
    // APEX renderables go last, in one call, once the renderer can draw them; no platform this engine builds for
    // has one (physics/clothing.h), so the gathered list ends here.
    (void)resource_context;
}

void queue_render_world_kernel(Allocator &done_allocator, const NormalizedViewport &viewport, u32 layer_index,
                               const u32 *indices, const u32 *type_ids, u32 n, u64 sort_key,
                               Array<RenderResourceContext *> &resource_contexts, const ShadowDrawParams &params,
                               Array<RenderWorldKernelChunk> &chunks, ResourceGeneratorContext &context,
                               Array<ThreadPoolTask> &tasks)
{
    RenderDevice &device = *context.device;
    Array<RenderContext *> &list = *context.render_contexts;

    RenderContext *setup = device.new_render_context();
    if (setup) {
        list.push_back(setup);
        setup->set_render_layer_index(i32(layer_index));
        setup->set_layer_config(context.layer_config, context.resources);
        setup->begin_commands(sort_key, 0xff000000u);
        setup->set_viewports(1, &viewport);
        const NormalizedRect scissor{viewport.x, viewport.y, viewport.width, viewport.height};
        setup->set_scissor_rects(1, &scissor);
        setup->end_commands();
    }

    const u32 count = u32((u64(n) + SHADOW_CHUNK_OBJECTS - 1) / SHADOW_CHUNK_OBJECTS);
    resource_contexts.resize(count);
    chunks.resize(count);
    const u32 base = list.size();
    for (u32 c = 0; c < count; ++c) {
        RenderContext *chunk_context = device.new_render_context();
        if (chunk_context) {
            chunk_context->set_render_layer_index(i32(layer_index));
            chunk_context->set_layer_config(context.layer_config, context.resources);
        }
        // A context the device could not make (logged there) leaves its chunk undrawn.
        list.push_back(chunk_context);
        resource_contexts[c] = device.new_resource_context();
    }
    RenderObject *const *objects = params.world ? params.world->objects().data() : nullptr;
    for (u32 c = 0; c < count; ++c) {
        const u32 first = u64(c) * SHADOW_CHUNK_OBJECTS < n ? c * SHADOW_CHUNK_OBJECTS : n;
        const u32 left = n - first;
        RenderWorldKernelChunk &chunk = chunks[c];
        chunk.indices = indices + first;
        chunk.type_ids = type_ids + first;
        chunk.params = &params;
        chunk.objects = objects;
        chunk.context = list[base + c];
        chunk.resource_context = resource_contexts[c];
        chunk.globals = context.variables;
        chunk.count = left < SHADOW_CHUNK_OBJECTS ? left : SHADOW_CHUNK_OBJECTS;
        chunk.done = done_allocator.make_new<std::atomic<i32>>(0);
        tasks.push_back({render_world_kernel_task, &chunk, "render_world_kernel"});
    }
}

void render_world_kernel_task(void *data)
{
    RenderWorldKernelChunk &chunk = *static_cast<RenderWorldKernelChunk *>(data);
    if (chunk.context)
        draw_shadow_objects(chunk.indices, chunk.type_ids, *chunk.params, chunk.objects, *chunk.context,
                            chunk.resource_context, chunk.globals, chunk.count, true);
    chunk.done->store(1, std::memory_order_release);
}

void shadow_render_kernel(JobDecl *slice)
{
    // The params are shared by every job of the slice: a copy keeps the loop's reads local.
    const ShadowDrawParams params = *static_cast<const ShadowDrawParams *>(slice->parameters[2].pointer);
    auto *const objects = static_cast<RenderObject *const *>(slice->parameters[3].pointer);
    RenderContext *context = *slice->at<RenderContext *>(4, 0);
    RenderResourceContext *resource_context = *slice->at<RenderResourceContext *>(5, 0);
    const auto *globals = static_cast<const ShaderVariableBlock *>(slice->parameters[6].pointer);
    if (!context)
        return;
    draw_shadow_objects(slice->at<const u32>(0, 0), slice->at<const u32>(1, 0), params, objects, *context,
                        resource_context, globals, slice->item_count, false);
}

} // namespace ironfern
