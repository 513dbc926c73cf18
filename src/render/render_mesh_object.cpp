/*
 * Builds a mesh's draw records, changes them as messages arrive and records render jobs from them.
 * The constructor and set_batch_overrides leave new batches with a null render_material, and
 * render skips these until update_merge_keys has resolved the handles; MESH_SET_MATERIALS likewise
 * binds shaders only through resolved pointers. set_merge_group is the one place that stores merge
 * hashes, so the other methods go through it to renew them. Skin palettes and shader variables are
 * written into a job's own constants, which leaves the mesh and its materials unchanged while
 * drawing.
 */
#include "render/render_mesh_object.h"

#include "foundation/murmur_hash.h"
#include "foundation/temp_allocator.h"
#include "render/draw_record.h"
#include "render/material.h"
#include "render/mesh_geometry.h"
#include "render/mesh_object.h"
#include "render/render_camera.h"
#include "render/render_config_conditions.h"
#include "render/render_context.h"
#include "render/render_material.h"
#include "render/render_object_lookup.h"
#include "render/render_scene_graph.h"
#include "render/render_world_view.h"
#include "render/shader_job_context.h"
#include "render/shader_template.h"
#include "render/shader_manager.h"
#include "render/skin_data.h"
#include "render/variable_mapping.h"
#include "scene/scene_graph.h"

#include <cstdint>
#include <cstring>

namespace ironfern {

namespace render_mesh_object_detail {

constexpr u32 NUM_SKIN_WEIGHTS = 0x7f9e89fdu; // IdString32("num_skin_weights")
// A power of two, so batch numbers up to 2^24 scale to f32 without rounding.
constexpr f32 BATCH_DEPTH_STEP = 1.0f / 65536.0f;

u32 word_at(const char *payload, u32 offset)
{
    // Copied instead of read through a cast pointer, because a word at an arbitrary byte offset
    // need not be aligned for u32.
    u32 value;
    std::memcpy(&value, payload + offset, 4);
    return value;
}

// The skin-weight condition answers the count it was registered with.
u32 skin_weight_condition(const u32 *, u32, void *context)
{
    // The pointer's value is the number itself and is not an address, so it must not be
    // dereferenced.
    return u32(reinterpret_cast<uintptr_t>(context));
}

Matrix4x4 multiply(const Matrix4x4 &a, const Matrix4x4 &b)
{
    // Elements lie at 4 * row + column. With the translation in elements 12 to 14, as render reads
    // it, a is the transform applied first and b the second.
    Matrix4x4 r;
    for (u32 i = 0; i < 4; ++i)
        for (u32 j = 0; j < 4; ++j) {
            f32 sum = 0.0f;
            for (u32 k = 0; k < 4; ++k)
                sum += a.m[4 * i + k] * b.m[4 * k + j];
            r.m[4 * i + j] = sum;
        }
    return r;
}

f32 upper_determinant(const Matrix4x4 &w)
{
    const f32 *m = w.m;
    // Expanded along the first row of the upper 3x3 part; the translation plays no role. A scale
    // of (-1, 1, 1) gives -1, which render takes as mirrored.
    return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
           m[2] * (m[4] * m[9] - m[5] * m[8]);
}

DrawRecord batch_header(u32 first_triangle, u32 triangle_count)
{
    // Value-initialised because mesh_merge_hash also reads base_vertex and vertex_count, which are
    // not set here.
    DrawRecord header{};
    header.primitive_type = PRIMITIVE_TRIANGLE_LIST;
    header.primitive_count = triangle_count;
    // The record counts its start in indices but its length in triangles: first_triangle 10
    // becomes first_index 30, while primitive_count stays as given.
    header.first_index = 3 * first_triangle;
    header.instance_count = 1;
    return header;
}

} // namespace render_mesh_object_detail

namespace rmod = render_mesh_object_detail;

f32 mesh_batch_depth(f32 mesh_depth, u32 batch_count, u32 batch)
{
    // Lowering by the whole count first makes room for the batches below the mesh's own depth. At
    // depth 1 with 4 batches they get 1 - 4/65536 up to 1 - 1/65536; at depth 0 the clamp gives 0
    // up to 3/65536, so their order holds there too.
    f32 depth = mesh_depth - f32(batch_count) * rmod::BATCH_DEPTH_STEP;
    // NaN falls to 0 with the rest below it.
    depth = depth > 1.0f ? 1.0f : (depth > 0.0f ? depth : 0.0f);
    return depth + f32(batch) * rmod::BATCH_DEPTH_STEP;
}

u64 mesh_merge_hash(const DrawRecord &record, const RenderMaterial *material, u32 merge_group)
{
    const u32 material_handles = material ? material->override_handles.size() : 0;
    const u32 fixed[6] = {record.first_index, record.primitive_count, record.base_vertex, record.vertex_count,
                          material ? material->shader : 0u, merge_group};
    // The hash takes its length at the start, so this must equal the bytes fed below. With 3
    // record handles and 2 material handles it is 4 * (6 + 3 + 2) = 44. A new input has to be
    // added in both places.
    const u64 total = 4 * (6 + u64(record.handle_count) + material_handles);
    MurmurHash64State state = murmur_hash_64_begin(total, 0);
    state = murmur_hash_64_update(state, fixed, sizeof fixed);
    if (record.handle_count)
        state = murmur_hash_64_update(state, record.handles(), 4 * u64(record.handle_count));
    if (material_handles)
        state = murmur_hash_64_update(state, material->override_handles.data(), 4 * u64(material_handles));
    return murmur_hash_64_end(state);
}

u32 skin_palette(f32 *out, u32 capacity, const Matrix4x4 &inverse_world, const Matrix4x4 *world, u32 world_count,
                 const SkinData &skin, u32 bone_set)
{
    const u32 *bones = nullptr;
    u32 count;
    if (bone_set == RenderMeshObject::ALL_BONES) {
        count = skin.offsets.size();
    } else {
        // An unknown bone set yields 0 and leaves out untouched.
        if (bone_set >= skin.bone_sets.size())
            return 0;
        bones = skin.bone_sets[bone_set].data();
        count = skin.bone_sets[bone_set].size();
    }
    if (count > capacity)
        count = capacity;
    for (u32 k = 0; k < count; ++k) {
        const u32 b = bones ? bones[k] : k;
        // A bone the skin lacks still takes up its entry, filled with zeros, so the bones after it
        // keep the positions that the bone set gives them.
        if (b >= skin.offsets.size() || b >= skin.nodes.size()) {
            std::memset(out + 16 * u64(k), 0, 64);
            continue;
        }
        const u32 node = skin.nodes[b];
        const Matrix4x4 &node_world = node < world_count ? world[node] : Matrix4x4::identity();
        // Offset first, then the node's world matrix, then back out of the mesh's world. The
        // result is relative to the mesh, so applying the mesh's world matrix later does not count
        // it twice.
        const Matrix4x4 m = rmod::multiply(rmod::multiply(skin.offsets[b], node_world), inverse_world);
        f32 *to = out + 16 * u64(k);
        // Written transposed: the translation in elements 12, 13 and 14 lands in 3, 7 and 11.
        for (u32 i = 0; i < 4; ++i)
            for (u32 j = 0; j < 4; ++j)
                to[4 * j + i] = m.m[4 * i + j];
    }
    return count;
}

RenderMeshObject::RenderMeshObject(Allocator &allocator_in, MeshObject &mesh)
    : RenderObject(RENDER_OBJECT_TYPE_MESH), node(mesh.node), batches(allocator_in),
      shader_pass_flags(mesh.shader_pass_flags), flags(mesh.flags), allocator(&allocator_in),
      scene_graph_handle(mesh.scene_graph ? mesh.scene_graph->render_handle : 0xffffffffu),
      visibility(mesh.visibility), skin(mesh.skin)
{
    std::memcpy(bounding_volume, mesh.bounding_volume, sizeof bounding_volume);
    if (const MeshGeometry *geometry = mesh.geometry) {
        const u32 handles[3] = {geometry->vertex_buffer.handle, geometry->declaration.handle,
                                geometry->index_buffer.handle};
        const u32 n = geometry->batches.size();
        batches.resize(n);
        for (u32 i = 0; i < n; ++i) {
            const GeometryBatch &b = geometry->batches[i];
            const Material *material = b.material_slot < mesh.materials.size() ? mesh.materials[b.material_slot]
                                                                                 : nullptr;
            // A batch whose slot lies past the mesh's materials, or holds null, gets 0xffffffff;
            // its low 24 bits equal NO_MATERIAL, so it is kept but not drawn.
            batches[i] = {DrawRecord::create(allocator_in, rmod::batch_header(b.first_triangle, b.triangle_count),
                                             handles, 3),
                          material ? u32(material->handle) : 0xffffffffu, nullptr, b.bone_set};
        }
        mesh.post_materials();
    } else if (mesh.batch_overrides) {
        // No batches exist yet, so a non-empty table takes the rebuilding path and gives records
        // without handles or materials.
        set_batch_overrides(mesh.batch_overrides->size(), mesh.batch_overrides->data());
    }
}

RenderMeshObject::~RenderMeshObject()
{
    free_batches();
}

void RenderMeshObject::free_batches()
{
    for (MeshBatch &batch : batches)
        allocator->deallocate(batch.draw_record);
    // Emptied at once, so the freed pointers cannot be reached or freed again when the batches are
    // rebuilt or the mesh is destroyed.
    batches.resize(0);
}

Matrix4x4 RenderMeshObject::world_matrix() const
{
    return scene_graph && node < scene_graph->current.size() ? scene_graph->current[node] : Matrix4x4::identity();
}

void RenderMeshObject::update_merge_keys(const RenderObjectLookup &lookup)
{
    for (MeshBatch &batch : batches) {
        // Only the low 24 bits are compared, so NO_MATERIAL and 0xffffffff both count as none.
        RenderObject *object = (batch.material_handle & NO_MATERIAL) == NO_MATERIAL
                                   ? nullptr
                                   : lookup.object_by_handle(batch.material_handle);
        // The type is checked before the cast, as the lookup answers with a plain RenderObject;
        // another kind of object counts as no material.
        batch.render_material = object && object->type_id == RENDER_OBJECT_TYPE_MATERIAL
                                    ? static_cast<RenderMaterial *>(object)
                                    : nullptr;
    }
    // Passing the group already held recomputes the hashes, which depend on the materials just
    // resolved.
    set_merge_group(merge_group);
}

void RenderMeshObject::set_merge_group(u32 group)
{
    merge_group = group;
    for (MeshBatch &batch : batches)
        batch.draw_record->batch_key = i64(mesh_merge_hash(*batch.draw_record, batch.render_material, group));
}

void RenderMeshObject::set_batch_overrides(u32 count, const BatchOverride *records)
{
    // With an equal count the records are changed in place: handles of materials and their
    // resolved pointers stay valid. Any other count rebuilds all batches and needs
    // update_merge_keys afterwards.
    if (count == batches.size()) {
        for (u32 i = 0; i < count; ++i) {
            std::memcpy(batches[i].draw_record, records[i].header, sizeof records[i].header);
            batches[i].bone_set = records[i].bone_set;
        }
        return;
    }
    // The first batch's handles serve all the rebuilt batches. They are copied out before
    // free_batches, because handles() belongs to the record about to be freed.
    Array<u32> kept(*allocator);
    if (!batches.empty()) {
        const DrawRecord &first = *batches[0].draw_record;
        kept.resize(first.handle_count);
        if (first.handle_count)
            std::memcpy(kept.data(), first.handles(), 4 * u64(first.handle_count));
    }
    const u32 old_count = batches.size();
    // Material handles carry over by index. Going from 2 batches to 3, batches 0 and 1 keep theirs
    // and batch 2 gets NO_MATERIAL.
    Array<u32> materials(*allocator);
    materials.resize(old_count);
    for (u32 i = 0; i < old_count; ++i)
        materials[i] = batches[i].material_handle;
    free_batches();
    batches.resize(count);
    for (u32 i = 0; i < count; ++i) {
        DrawRecord header{};
        std::memcpy(&header, records[i].header, sizeof records[i].header);
        batches[i] = {DrawRecord::create(*allocator, header, kept.data(), kept.size()),
                      i < old_count ? materials[i] : NO_MATERIAL, nullptr, records[i].bone_set};
    }
}

void RenderMeshObject::apply_message(u32 sub_operation, const void *payload_in, ShaderManager *manager)
{
    const char *payload = static_cast<const char *>(payload_in);
    // Fields are read relative to data, 8 bytes in, but offsets stored inside a message count from
    // payload. Mixing the two bases reads 8 bytes off.
    const char *data = payload + 8;
    switch (sub_operation) {
    case MESH_SET_FLAGS:
        visibility = u8(data[4]);
        break;
    case MESH_SET_SHADER_PASS_FLAGS:
        std::memcpy(&shader_pass_flags, data, 8);
        break;
    case MESH_SET_MERGE_GROUP: {
        i32 group;
        std::memcpy(&group, data, 4);
        // The keep value leaves the group as it is but still renews every merge hash.
        set_merge_group(group == MESH_KEEP_MERGE_GROUP ? merge_group : u32(group));
        break;
    }
    case MESH_ADD_DRAW_RESOURCE: {
        const u32 handle = rmod::word_at(data, 0);
        // The returned pointer has to be stored back, as the longer record need not lie where the
        // old one did.
        for (MeshBatch &batch : batches)
            batch.draw_record = DrawRecord::append_handle(*allocator, batch.draw_record, handle);
        break;
    }
    case MESH_REMOVE_DRAW_RESOURCE: {
        const u32 handle = rmod::word_at(data, 0);
        for (MeshBatch &batch : batches)
            batch.draw_record->remove_handle(handle);
        break;
    }
    case MESH_CLEAR_DRAW_RESOURCES:
        for (MeshBatch &batch : batches)
            batch.draw_record->clear_handles();
        break;
    case MESH_SET_SORT_VALUE:
        std::memcpy(&explicit_sort_value, data, 4);
        break;
    case MESH_SET_MATERIALS: {
        skin_weight_count = rmod::word_at(data, 0);
        const u32 n = rmod::word_at(data, 4);
        const u32 m = rmod::word_at(data, 8);
        // Here lie n 8-byte MaterialData pointers followed directly by m RenderIntrinsic records;
        // with n = 3 the records begin 24 bytes in.
        const char *references = payload + rmod::word_at(data, 12);
        // The count travels in the context pointer's value, so the condition a material stores
        // does not refer to this stack frame.
        const RenderIntrinsic own = {rmod::NUM_SKIN_WEIGHTS, rmod::skin_weight_condition,
                                     reinterpret_cast<void *>(uintptr_t(skin_weight_count))};
        const RenderIntrinsicNode own_node = {&own, 1, nullptr};
        // The records are read where they lie: the message stays alive while it is applied.
        const RenderIntrinsicNode caller_node = {
            reinterpret_cast<const RenderIntrinsic *>(references + 8 * u64(n)), m, &own_node};
        // The caller's conditions come first and link to the mesh's own skin-weight condition;
        // without any, the chain is the mesh's own alone.
        const RenderIntrinsicNode *conditions = m ? &caller_node : &own_node;
        // Without a manager the loop does not run, but the merge hashes below are still renewed.
        for (u32 i = 0; i < batches.size() && manager; ++i) {
            RenderMaterial *material = batches[i].render_material;
            if (!material)
                continue;
            // A material shared by several batches is bound once, with the reference of the first
            // batch that uses it. For batches using A, B, A, reference 0 goes to A, reference 1 to
            // B, and reference 2 is not read.
            bool met = false;
            for (u32 j = 0; j < i && !met; ++j)
                met = batches[j].render_material == material;
            if (met)
                continue;
            // Batches past the n references bind with null data.
            const MaterialData *reference = nullptr;
            if (i < n)
                std::memcpy(&reference, references + 8 * u64(i), 8);
            material->bind_shader(*manager, reference, conditions, 0);
        }
        set_merge_group(merge_group);
        break;
    }
    case MESH_SET_BOUNDING_VOLUME:
        // The seven floats, 28 bytes, start after one word that is not read here.
        std::memcpy(bounding_volume, data + 4, sizeof bounding_volume);
        break;
    case MESH_SET_BATCH_OVERRIDES: {
        const u32 n = rmod::word_at(data, 0);
        const u32 offset = rmod::word_at(data, 4);
        // Copied out: the records lie unaligned in the message.
        Array<BatchOverride> records(*allocator);
        records.resize(n);
        if (n)
            std::memcpy(records.data(), payload + offset, u64(n) * sizeof(BatchOverride));
        set_batch_overrides(n, records.data());
        break;
    }
    default:
        break;
    }
}

void RenderMeshObject::render(RenderContext &context, const RenderCamera &camera, u64 sort_key,
                              const RenderDrawContext *draw) const
{
    const Matrix4x4 world = world_matrix();
    // Written as a negated comparison, so a zero or NaN determinant also counts as mirrored.
    const bool mirrored = !(rmod::upper_determinant(world) > 0.0f);
    f32 depth;
    // Zero, negative and NaN sort values fall through to the camera depth, so the initial -1 means
    // none was set.
    if (explicit_sort_value > 0.0f) {
        depth = explicit_sort_value;
    } else {
        const FrustumPlane &near_plane = camera.planes[0];
        const f32 *t = world.m + 12;
        // Signed distance of the mesh's origin from the near plane, then scaled by the far range:
        // 25 units at far range 100 give 0.25. A far range of 0 gives depth 0 instead of a
        // division by zero.
        const f32 distance = near_plane.nx * t[0] + near_plane.ny * t[1] + near_plane.nz * t[2] - near_plane.d;
        depth = camera.far_range != 0.0f ? distance / camera.far_range : 0.0f;
    }
    const i32 layer = context.render_layer_index();
    const u32 count = batches.size();
    for (u32 i = 0; i < count; ++i) {
        const MeshBatch &batch = batches[i];
        if ((batch.material_handle & NO_MATERIAL) == NO_MATERIAL || !batch.render_material)
            continue;
        // A negative layer index falls back to layer 0.
        const ShaderInstanceLayer *binding = batch.render_material->instance.layer(layer < 0 ? 0u : u32(layer));
        if (!binding || !binding->shader_template)
            continue;
        // A job takes the pass flags of both the material and the mesh. Null means no job was
        // recorded for this batch, and the loop goes on.
        DrawRecord *job =
            context.render(*batch.draw_record, binding, sort_key,
                           batch.render_material->shader_pass_flags | shader_pass_flags,
                           mesh_batch_depth(depth, count, i), 0xff000000u);
        if (!job)
            continue;
        job->winding = mirrored ? 1 : 0;
        // The winding is not part of the merge hash, so the key has to show it: for a hash of 0x10
        // the mirrored job keeps 0x10 and the unmirrored one gets 0x11.
        if (!mirrored)
            job->batch_key ^= 1;
        if (draw && job->constants_offset && binding->block && binding->shader_template->mapping) {
            apply_job_variables(*job, *binding, *batch.render_material, world, camera, *draw);
            write_skin_palettes(*job, *binding->shader_template->mapping, world, batch.bone_set);
        }
    }
}

void RenderMeshObject::write_skin_palettes(DrawRecord &job, const VariableMapping &mapping, const Matrix4x4 &world,
                                           u32 bone_set) const
{
    if (!skin || !scene_graph)
        return;
    char *constants = reinterpret_cast<char *>(&job) + job.constants_offset;
    const Array<Matrix4x4> &last = scene_graph->previous_or_current();
    // Without an entry for last frame the mesh counts as not having moved.
    const Matrix4x4 last_world = node < last.size() ? last[node] : world;
    TempAllocator scratch;
    Array<f32> palette(scratch);
    // List 0 takes this frame's matrices and list 1 last frame's. Slots are filled from the front,
    // so NONE in the first means the template does not use that list, and a later NONE ends it.
    for (u32 list = 0; list < 2; ++list) {
        const MatrixSlotList &slots = mapping.matrix_slots(list);
        if (slots.offsets[0] == MatrixSlotList::NONE)
            continue;
        const Array<Matrix4x4> &matrices = list ? last : scene_graph->current;
        // Sized for the largest destination: with declared counts of 64 and 32, 64 matrices are
        // the limit, and the second destination gets the first 32.
        u32 capacity = 0;
        for (u32 k = 0; k < 8 && slots.offsets[k] != MatrixSlotList::NONE; ++k)
            capacity = slots.counts[k] > capacity ? slots.counts[k] : capacity;
        // Computed once and copied to every destination (they need not be aligned for floats).
        palette.resize(16 * capacity);
        // The inverse must come from the same frame as the node matrices; otherwise the mesh's own
        // movement between frames would end up in the palette.
        const u32 count = skin_palette(palette.data(), capacity, Matrix4x4::inverse(list ? last_world : world),
                                       matrices.data(), matrices.size(), *skin, bone_set);
        for (u32 k = 0; k < 8 && slots.offsets[k] != MatrixSlotList::NONE; ++k) {
            // A skin with fewer bones than declared leaves the rest of the destination as it was.
            const u32 n = count < slots.counts[k] ? count : slots.counts[k];
            std::memcpy(constants + slots.offsets[k], palette.data(), 64 * u64(n));
        }
    }
}

void RenderMeshObject::apply_job_variables(DrawRecord &job, const ShaderInstanceLayer &binding,
                                           const RenderMaterial &material, const Matrix4x4 &world,
                                           const RenderCamera &camera, const RenderDrawContext &draw) const
{
    // The job's own copy of the instance's data takes the variables.
    ShaderDataBlock block = *binding.block;
    // Only the local block is redirected, so writes go to the job's constants and not to the
    // instance's data, which other render jobs may be reading.
    block.data = reinterpret_cast<char *>(&job) + job.constants_offset;
    const JobBoundingBox bounds{{bounding_volume[0], bounding_volume[1], bounding_volume[2]},
                                {bounding_volume[3], bounding_volume[4], bounding_volume[5]},
                                bounding_volume[6]};
    ShaderJobContext job_context;
    job_context.resolver = draw.device;
    job_context.block = &block;
    job_context.global_resources = draw.resources;
    job_context.context_block = draw.variables;
    job_context.bounding_box = &bounds;
    job_context.world = world;
    job_context.view = camera.view;
    job_context.proj = camera.projection;
    // The current world stands in until a last-frame entry is found, so a mesh without one shows
    // no movement.
    job_context.last_world = world;
    if (scene_graph) {
        const Array<Matrix4x4> &last = scene_graph->previous_or_current();
        if (node < last.size())
            job_context.last_world = last[node];
    }
    if (material.override_names.empty()) {
        apply_variables(*binding.shader_template->mapping, job_context);
        return;
    }
    TempAllocator scratch;
    // job_context keeps only a pointer to these arrays, as it does to block and bounds, so they
    // must live until apply_variables returns. Names and handles pair up by index and are copied
    // together.
    ShaderLocalResources overrides(scratch);
    overrides.names.assign(material.override_names);
    overrides.handles.assign(material.override_handles);
    job_context.local_resources = &overrides;
    apply_variables(*binding.shader_template->mapping, job_context);
}

} // namespace ironfern
