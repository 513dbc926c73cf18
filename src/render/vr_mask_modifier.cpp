/*
 * Draws a fixed mask as an extension modifier: the registry gets a set of static callbacks that
 * share one VrMaskModifier, passed between them as a void pointer. parse binds the shader, hashes
 * the target names and builds the geometry; run sets the targets and submits the draw; release
 * gives back the GPU resources and destroy frees the object. A non-null geometry.draw_record marks
 * geometry that exists, and the later callbacks test it, so a refused entry draws nothing and has
 * no resources to give back.
 */
#include "render/vr_mask_modifier.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/draw_record.h"
#include "render/extension_factory_registry.h"
#include "render/modifier_keys.h"
#include "render/render_context.h"
#include "render/render_interface.h"
#include "render/render_resource.h"
#include "render/resource_generator_context.h"
#include "render/resource_generator_run.h"
#include "render/shader_manager.h"

#include <cstring>

namespace ironfern {

namespace vr_mask_detail {

// Clip-space (x, y) of the left half's triangles 0 to 19, three vertices each; triangles 20 to 39 repeat them with x
// negated.
constexpr f32 LEFT_HALF[VR_MASK_VERTICES / 2][2] = {
    {-1.0f, -1.0f}, {-0.63f, -1.0f},    {-0.76f, -0.9f},    // 0
    {-1.0f, -1.0f}, {-0.76f, -0.9f},    {-0.868f, -0.754f}, // 1
    {-1.0f, -1.0f}, {-0.868f, -0.754f}, {-0.94f, -0.6f},    // 2
    {-1.0f, -1.0f}, {-0.94f, -0.6f},    {-1.0f, -0.41f},    // 3
    {0.0f, -1.0f},  {0.0f, -0.6f},      {-0.09f, -0.78f},   // 4
    {0.0f, -1.0f},  {-0.09f, -0.78f},   {-0.19f, -0.91f},   // 5
    {0.0f, -1.0f},  {-0.19f, -0.91f},   {-0.32f, -1.0f},    // 6
    {0.0f, -0.01f}, {0.0f, 0.6f},       {-0.087f, 0.256f},  // 7
    {0.0f, -0.01f}, {-0.087f, 0.256f},  {-0.105f, -0.01f},  // 8
    {0.0f, -0.01f}, {-0.105f, -0.01f},  {-0.084f, -0.272f}, // 9
    {0.0f, -0.01f}, {-0.084f, -0.272f}, {0.0f, -0.61f},     // 10
    {0.0f, 1.0f},   {-0.344f, 1.0f},    {-0.26f, 0.95f},    // 11
    {0.0f, 1.0f},   {-0.26f, 0.95f},    {-0.187f, 0.89f},   // 12
    {0.0f, 1.0f},   {-0.187f, 0.89f},   {-0.07f, 0.736f},   // 13
    {0.0f, 1.0f},   {-0.07f, 0.736f},   {0.0f, 0.576f},     // 14
    {-1.0f, 1.0f},  {-1.0f, 0.4f},      {-0.96f, 0.536f},   // 15
    {-1.0f, 1.0f},  {-0.96f, 0.536f},   {-0.91f, 0.666f},   // 16
    {-1.0f, 1.0f},  {-0.91f, 0.666f},   {-0.81f, 0.83f},    // 17
    {-1.0f, 1.0f},  {-0.81f, 0.83f},    {-0.729f, 0.92f},   // 18
    {-1.0f, 1.0f},  {-0.729f, 0.92f},   {-0.612f, 1.0f},    // 19
};

// Indexes the shared channel tables: type 1 is 2 components of 4 bytes, 8 bytes in all, which must
// equal the vertex buffer's stride set in create.
constexpr u32 POSITION_FORMAT = 1; // two 32-bit floats

const char *name()
{
    return "vr_mask";
}

} // namespace vr_mask_detail

VrMaskGeometry::VrMaskGeometry(Allocator &allocator) : vertex_data(allocator), index_data(allocator)
{
    std::memset(&vertex_description, 0, sizeof vertex_description);
    std::memset(&vertex_buffer, 0, sizeof vertex_buffer);
    std::memset(&index_buffer, 0, sizeof index_buffer);
    // The descriptions start zeroed except for their handles, which hold the NO_ values until a
    // resource is allocated.
    vertex_description.handle = NO_VERTEX_DESCRIPTION;
    vertex_buffer.handle = NO_VERTEX_BUFFER;
    index_buffer.handle = NO_INDEX_BUFFER;
}

// The order matters: data and descriptions are filled first, then allocated, and the draw record
// comes last because it is built from the resulting handles.
void VrMaskGeometry::create(Allocator &allocator, RenderResourceContext *context)
{
    vertex_description.slots[0] = {VERTEX_SEMANTIC_POSITION, vr_mask_detail::POSITION_FORMAT, 0, 0, 0};
    vertex_description.channel_count = 1;

    vertex_data.resize(VR_MASK_VERTICES * 2 * sizeof(f32));
    for (u32 k = 0; k < VR_MASK_VERTICES; ++k) {
        // The second 60 vertices reuse the first 60 with x negated: k = 61 reads entry 1, (-0.63,
        // -1), and writes (0.63, -1). Negating x also reverses the winding, so a mirrored triangle
        // faces the opposite way to its source.
        const f32 *left = vr_mask_detail::LEFT_HALF[k % (VR_MASK_VERTICES / 2)];
        const f32 xy[2] = {k < VR_MASK_VERTICES / 2 ? left[0] : -left[0], left[1]};
        std::memcpy(vertex_data.data() + k * sizeof xy, xy, sizeof xy);
    }
    vertex_buffer.count = VR_MASK_VERTICES;
    vertex_buffer.stride = 2 * sizeof(f32);
    vertex_buffer.data_mode = 0;
    // This is the address of the Array object, not of its bytes, so the geometry must not move
    // while the description is in use. The index buffer does the same.
    vertex_buffer.data = u64(reinterpret_cast<uintptr_t>(&vertex_data));

    // The indices simply count 0 to 119, since no vertices are shared between triangles; 16 bits
    // are ample, and wide stays 0 to match.
    index_data.resize(VR_MASK_VERTICES * sizeof(u16));
    for (u16 i = 0; i < VR_MASK_VERTICES; ++i)
        std::memcpy(index_data.data() + i * sizeof i, &i, sizeof i);
    index_buffer.count = VR_MASK_VERTICES;
    index_buffer.wide = 0;
    index_buffer.data_mode = 0;
    index_buffer.data = u64(reinterpret_cast<uintptr_t>(&index_data));

    if (context) {
        context->allocate(&vertex_buffer);
        context->allocate(&vertex_description);
        context->allocate(&index_buffer);
    }

    DrawRecord header;
    std::memset(&header, 0, sizeof header);
    header.primitive_type = PRIMITIVE_TRIANGLE_LIST;
    header.primitive_count = VR_MASK_TRIANGLES;
    header.vertex_count = VR_MASK_VERTICES;
    header.instance_count = 1;
    // Read only after the allocations above, as the record is made from the values they have now.
    // With a null context they are still the NO_ values, yet a record is made all the same.
    const u32 handles[3] = {vertex_buffer.handle, vertex_description.handle, index_buffer.handle};
    draw_record = DrawRecord::create(allocator, header, handles, 3);
}

// Must get the allocator that create was given, because the draw record came from it. Setting
// draw_record to null afterwards is what keeps the callers from releasing twice.
void VrMaskGeometry::release(Allocator &allocator, RenderResourceContext *context)
{
    if (context) {
        context->release(&vertex_buffer);
        context->release(&vertex_description);
        context->release(&index_buffer);
    }
    if (draw_record)
        allocator.deallocate(draw_record);
    draw_record = nullptr;
    vertex_data.clear();
    vertex_data.set_capacity(0);
    index_data.clear();
    index_data.set_capacity(0);
}

VrMaskModifier::VrMaskModifier(Allocator &allocator)
    : allocator(&allocator), outputs(allocator), shader(allocator), geometry(allocator)
{}

void *VrMaskModifier::create(Allocator &allocator)
{
    return allocator.make_new<VrMaskModifier>(allocator);
}

void VrMaskModifier::destroy(Allocator &allocator, void *data)
{
    auto *m = static_cast<VrMaskModifier *>(data);
    m->shader.release();
    // A modifier whose GPU resources were never released still frees its memory.
    if (m->geometry.draw_record)
        m->geometry.release(*m->allocator, nullptr);
    // Pairs with make_new in create, so the allocator passed here must be the same one.
    allocator.make_delete(m);
}

void VrMaskModifier::parse(ExtensionParseArgs *args)
{
    auto *m = static_cast<VrMaskModifier *>(args->data);
    const ConstConfigValue entry = *args->entry;
    ConstConfigValue shader_name = entry.member("shader");
    // Refusing before anything is built leaves draw_record null and parsed false. An empty string
    // is refused like a missing one.
    if (shader_name.blob_type() != ConfigBlobType::String || !*shader_name.string_value()) {
        log_modifier_left_out("vr_mask", args->generator_name, "names no \"shader\"");
        args->refused = true;
        return;
    }
    // With no shader manager the instance stays unbound but parsing goes on; run checks the
    // layer's binding before it draws.
    ShaderManager *shaders = args->render_interface ? args->render_interface->shader_manager() : nullptr;
    if (shaders)
        shaders->bind_shader(IdString32(shader_name.string_value()).id, m->shader);
    // The whole list is kept in order; the limit of MAX_OUTPUTS is applied only in run.
    ConstConfigValue outputs = entry.member("output");
    for (u32 i = 0; i < outputs.array_size(); ++i)
        m->outputs.push_back(IdString32(outputs.element(i).string_value()).id);
    ConstConfigValue depth = entry.member("depth_stencil_target");
    if (!depth.is_nil())
        m->depth_stencil_target = IdString32(depth.string_value()).id;
    m->geometry.create(*m->allocator, args->resource_context);
    m->parsed = true;
}

void VrMaskModifier::release(ExtensionReleaseArgs *args)
{
    auto *m = static_cast<VrMaskModifier *>(args->data);
    if (m->geometry.draw_record)
        m->geometry.release(*m->allocator, args->resource_context);
}

void VrMaskModifier::run(ExtensionRunArgs *args)
{
    auto *m = static_cast<VrMaskModifier *>(args->data);
    // With no outputs nothing is recorded at all, not even the depth target.
    if (!m->parsed || m->outputs.empty() || !m->geometry.draw_record)
        return;
    RenderContext &render_context = *args->render_context;
    ResourceGeneratorContext &context = *args->context;
    render_context.begin_commands(args->key, GPU_ALL);
    render_context.set_view_count(1);
    // Outputs past the eighth are ignored: a list of 10 binds the first 8.
    const u32 bound = m->outputs.size() < MAX_OUTPUTS ? m->outputs.size() : MAX_OUTPUTS;
    bind_run_outputs(context, render_context, m->outputs.data(), bound);
    const void *depth = m->depth_stencil_target != 0 ? find_run_resource(context, m->depth_stencil_target) : nullptr;
    render_context.set_depth_stencil_target(static_cast<const RenderResource *>(depth), 0, 0);
    render_context.end_commands();

    const i32 layer = render_context.render_layer_index();
    // The sign is tested before the cast, since -1 as u32 would become 4294967295. Stopping here
    // leaves the target commands above already recorded, only without a draw.
    const ShaderInstanceLayer *binding = layer < 0 ? nullptr : m->shader.layer(u32(layer));
    if (!binding || !binding->shader_template)
        return;
    // The job always draws the mask once; its constants stay as the instance holds them (render takes no job context,
    // so apply_variables does not run for generator jobs yet).
    if (DrawRecord *job = render_context.render(*m->geometry.draw_record, binding, args->key, 0, 0.0f, GPU_ALL))
        job->instance_count = 1;
}

bool register_vr_mask()
{
    // The callbacks get the object back as a void pointer and cast it unchecked, so create must
    // return exactly the type that the other four expect.
    return register_extension_factory({vr_mask_detail::name, VrMaskModifier::create, VrMaskModifier::destroy,
                                       VrMaskModifier::parse, VrMaskModifier::release, VrMaskModifier::run});
}

} // namespace ironfern
