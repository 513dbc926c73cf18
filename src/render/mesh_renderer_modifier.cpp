/*
 * Turns one mesh of a unit resource into a draw record and submits it with the outputs, depth
 * target and shading chosen at parse time. parse stores name ids and builds a first record; each
 * run calls prepare again, which looks the geometry up anew and keeps or replaces the record. The
 * key, counts and handles together decide whether the owned record still fits. A missing mesh ends
 * in a null record, and the run then binds its targets without drawing.
 */
#include "render/mesh_renderer_modifier.h"

#include "foundation/allocator.h"
#include "foundation/array.h"
#include "foundation/id_string.h"
#include "render/draw_record.h"
#include "render/mesh_geometry.h"
#include "render/modifier_keys.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_device.h"
#include "render/render_material_lookup.h"
#include "render/render_resource.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/shader_manager.h"
#include "render/unit_resource.h"
#include "resource/resource_manager.h"

#include <cstring>

namespace ironfern {

namespace mesh_renderer_detail {

// The draw record a geometry asks for: a triangle list of every index, one instance, and the vertex buffer, index
// buffer and vertex description handles in that order.
DrawRecord header_for(const MeshGeometry &g)
{
    DrawRecord header;
    // Fields not assigned below stay zero.
    std::memset(&header, 0, sizeof header);
    header.primitive_type = PRIMITIVE_TRIANGLE_LIST;
    // Integer division drops an incomplete last triangle: 10 indices give 3 primitives.
    header.primitive_count = g.index_buffer.index_count / 3;
    header.first_index = 0;
    header.vertex_count = g.vertex_buffer.vertex_count;
    header.instance_count = 1;
    return header;
}

// prepare and record_matches both take the handles from here, so the order stored in a record and
// the order it is compared in cannot drift apart.
void handles_for(const MeshGeometry &g, u32 (&out)[3])
{
    out[0] = g.vertex_buffer.handle;
    out[1] = g.index_buffer.handle;
    out[2] = g.declaration.handle;
}

// Backs up the geometry key, which is a hash and can collide. Primitive type, first index and
// instance count are left out because header_for gives them the same values for every geometry.
bool record_matches(const DrawRecord &record, const MeshGeometry &g)
{
    const DrawRecord header = header_for(g);
    u32 handles[3];
    handles_for(g, handles);
    return record.primitive_count == header.primitive_count && record.vertex_count == header.vertex_count &&
           record.handle_count == 3 && std::memcmp(record.handles(), handles, sizeof handles) == 0;
}

} // namespace mesh_renderer_detail

using namespace mesh_renderer_detail;

MeshRendererModifier::MeshRendererModifier(Allocator &allocator)
    : Modifier(MODIFIER_MESH_RENDERER), allocator(&allocator), shader(allocator)
{
}

MeshRendererModifier::~MeshRendererModifier()
{
    if (draw_record)
        allocator->deallocate(draw_record);
    shader.release();
}

// a and b are the word two places after the handle in the vertex and the index buffer description; the mix is
// MurmurHash2's (multiplier 0x5bd1e995), in u32 arithmetic.
u32 MeshRendererModifier::geometry_key_of(const MeshGeometry &geometry)
{
    constexpr u32 m = 0x5bd1e995u;
    const u32 a = geometry.vertex_buffer.reserved;
    const u32 b = geometry.index_buffer.reserved;
    u32 k = b * m;
    k ^= k >> 24;
    k *= m;
    // With a = 1 and b = 0, k stays 0 and the key is 0x5bd1e995. The multiplier is odd, so for an
    // equal b two different values of a always give different keys.
    return (a * m) ^ k;
}

const MeshGeometry *MeshRendererModifier::geometry(ResourceManager *manager) const
{
    // parse leaves 0 for a name that is not a string, so 0 means nothing to look up.
    if (!manager || unit_resource == 0 || mesh == 0)
        return nullptr;
    auto *unit = static_cast<const UnitResource *>(manager->get(UnitResource::RESOURCE_TYPE, unit_resource));
    if (!unit)
        return nullptr;
    // The first template with the name wins, and its geometry may itself be null, which callers
    // treat like a missing mesh.
    for (const MeshTemplate *t : unit->meshes)
        if (t && t->name == mesh)
            return t->geometry;
    return nullptr;
}

const DrawRecord *MeshRendererModifier::prepare(ResourceManager *manager)
{
    const MeshGeometry *g = geometry(manager);
    if (!g) {
        if (draw_record)
            allocator->deallocate(draw_record);
        // Cleared so that neither the next prepare nor the destructor frees the record a second
        // time. geometry_key keeps its old value, which does no harm because it is read only while
        // a record exists.
        draw_record = nullptr;
        return nullptr;
    }
    const u32 key = geometry_key_of(*g);
    // The cheap key test comes first; the full comparison runs only when the keys agree.
    if (draw_record && key == geometry_key && record_matches(*draw_record, *g))
        return draw_record;
    if (draw_record)
        allocator->deallocate(draw_record);
    u32 handles[3];
    handles_for(*g, handles);
    draw_record = DrawRecord::create(*allocator, header_for(*g), handles, 3);
    // Stored together with the new record, since the next call trusts the key only as a
    // description of that record.
    geometry_key = key;
    return draw_record;
}

void MeshRendererModifier::parse(ConstConfigValue entry, ModifierParseArgs &args)
{
    ConstConfigValue unit = entry.member("unit_resource");
    unit_resource = unit.blob_type() == ConfigBlobType::String ? IdString64(unit.string_value()).id : 0;
    mesh = name_id_of(entry.member("mesh"));
    // Needs unit_resource and mesh from the lines above. A null result is fine here, because run
    // prepares again.
    prepare(args.resource_manager);

    material = name_id_of(entry.member("material"));
    // A material takes precedence: the shader key is read only when no material is named.
    if (material == 0)
        bind_modifier_shader(entry, shader, args.shader_manager);

    // Two spaces in a row yield a 0 id, so a double space between two names puts them in slots 0
    // and 2 and leaves 0 in slot 1.
    Array<u32> names(*allocator);
    parse_name_list(entry.member("output"), ' ', names);
    // The first eight names fill the slots; further ones are ignored.
    for (u32 i = 0; i < names.size() && i < OUTPUT_SLOTS; ++i)
        outputs[i] = names[i];
    ConstConfigValue depth = entry.member("depth_stencil_target");
    if (!depth.is_nil())
        depth_stencil_target = name_id_of(depth);
}

void MeshRendererModifier::run(RenderContext &render_context, u64 key, ResourceGeneratorContext &context)
{
    const DrawRecord *record = prepare(context.resource_manager);
    // Both the camera and the device must be in stereo; a stereo camera on a device in another
    // mode gets one view.
    const bool stereo = context.camera && context.camera->mode == RenderCamera::MODE_STEREO && context.device &&
                        context.device->stereo_mode() == 1;
    render_context.begin_commands(key, GPU_ALL);
    render_context.set_view_count(stereo ? 2 : 1);
    bind_run_outputs(context, render_context, outputs, OUTPUT_SLOTS);
    const void *depth = depth_stencil_target != 0 ? find_run_resource(context, depth_stencil_target) : nullptr;
    render_context.set_depth_stencil_target(static_cast<const RenderResource *>(depth), 0, 0);
    render_context.end_commands();
    const ShaderInstanceLayer *binding = run_layer_binding(context, render_context, material, shader);
    // Tested only after the command stream is recorded, so the view count and targets are set even
    // when nothing is drawn.
    if (!record || !binding)
        return;
    DrawRecord *job = render_context.render(*record, binding, key, 0, 0.0f, GPU_ALL);
    if (!job)
        return;
    // The mesh is drawn where it stands, seen by the view's camera.
    const RenderMaterial *drawn_with = material != 0 && context.materials ? context.materials->find(material) : nullptr;
    // Comes after render because the variables are written into the job it returned, not into the
    // shared record. drawn_with is null when the modifier draws with its own shader.
    apply_run_variables(context, *job, *binding, drawn_with, Matrix4x4::identity());
}

} // namespace ironfern
