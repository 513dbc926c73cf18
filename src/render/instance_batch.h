// One particle system's instanced quad draw: a per-instance vertex buffer refilled every frame (one record per
// particle, laid out by the system's declaration template), the vertex declaration that puts the template's channels
// (per instance, stream 0) behind the corner position (per vertex, stream 1), and a draw record over the declaration,
// the instance buffer and the corner geometry (QuadCorners): four triangles from index 0, twelve vertices, the
// instance count set every frame. draw records one job per pass of the material's entry for the context's layer,
// drawing two triangles per instance, or four when a stereo camera meets a device without hardware stereo: one quad
// per eye, so around the job the device's draw-instance multiplier is set to 1 at each of its pass keys and to the
// eye count after it.
//
// A template of 16 channels leaves no room for the corner's channel, and one naming a channel type no table has
// cannot be sized: it is refused with a warning, and the batch has no draw record and draws nothing.
//
// Threads: create and destroy record into a render resource context on the renderer thread; begin_fill, set_count
// and draw record into render contexts and may run in render jobs, one batch per job at a time.
#pragma once

#include "render/mesh_geometry.h"
#include "render/vertex_channel.h"

namespace ironfern {

class RenderCamera;
class RenderContext;
class RenderDevice;
class RenderMaterial;
class RenderResourceContext;
class RenderResourceSet;
class ShaderVariableBlock;
struct DrawRecord;
struct QuadCorners;

struct InstanceBatch {
    explicit InstanceBatch(Allocator &allocator);

    // Keeps the material, builds the declaration and stride from the template, allocates the instance buffer and
    // the declaration, and replaces the draw record (a previous one goes back to the allocator). False, with a
    // warning and no draw record, for a template that is refused.
    static bool create(RenderResourceContext &context, InstanceBatch &batch, const RenderMaterial *material,
                       const VertexDeclaration &template_declaration, const QuadCorners &corners);
    // The draw record back to the allocator; the instance buffer and the declaration released.
    static void destroy(RenderResourceContext &context, InstanceBatch &batch);
    // n instances: an update of n x stride bytes at offset 0 of the instance buffer, at sort_key for each pass of
    // the material's entry for the context's layer (one entry at sort_key without a template). The area to fill;
    // null when nothing was recorded (n 0, no draw record, or more than a packet can say).
    static void *begin_fill(RenderContext &context, InstanceBatch &batch, u32 n, u64 sort_key);
    // The batch's and its draw record's instance count become n.
    static void set_count(RenderContext &context, InstanceBatch &batch, void *data, u32 n);
    // Records the draw; nothing without instances, a draw record, or a template in the material's entry for the
    // context's layer. device, resources and variables may be null (mono then).
    static void draw(RenderContext &context, InstanceBatch &batch, const RenderCamera &camera, RenderDevice *device,
                     const RenderResourceSet *resources, f32 sort_depth, u64 sort_key,
                     const ShaderVariableBlock *variables);

    Allocator *allocator;
    VertexBufferDesc instance_buffer;
    VertexDeclaration declaration;
    DrawRecord *draw_record = nullptr;
    const RenderMaterial *material = nullptr;
    u32 instance_count = 0;
};

} // namespace ironfern
