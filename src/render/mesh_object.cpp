// Material binding of unit meshes. A slot whose material cannot be had always gets the fallback material, whatever
// the error level: only the report depends on it. A slot left empty would be posted and drawn as no material.
#include "render/mesh_object.h"

#include "foundation/log.h"
#include "render/material.h"
#include "render/material_manager.h"
#include "render/material_resource.h"
#include "render/mesh_geometry.h"
#include "render/render_config_conditions.h"
#include "render/render_globals.h"
#include "render/render_object.h"
#include "render/state_reflection_stream.h"
#include "render/unit_resource.h"
#include "resource/resource_manager.h"

#include <cstring>

namespace ironfern {

// Keeps the game-side state of a mesh and turns changes to it into messages for the render side.
// Binding fills one owned material per geometry slot, and batches then refer to those slots by
// index, so slots must be bound before handles and materials are posted. Posting goes through one
// helper that appends a zeroed message to a list of the stream, and each caller checks for
// registration and a live stream first. Material replacement posts nothing itself but hands back
// what the caller needs to do so.
bool missing_materials_are_warnings()
{
    // The initialized test comes first, so before the globals exist a missing material gets its
    // fallback without a report.
    return render_globals_initialized() && !render_globals_missing_material_is_error();
}

MeshObject::MeshObject(Allocator &allocator_in) : allocator(&allocator_in), materials(allocator_in) {}

// Geometry and skin are kept as plain pointers and never freed here, so they must outlive the
// mesh.
MeshObject::MeshObject(Allocator &allocator_in, const MeshTemplate &mesh, const MeshGeometry *geometry_in)
    : allocator(&allocator_in), flags(mesh.culling_flags), name(mesh.name), node(mesh.node), geometry(geometry_in),
      skin(mesh.skin), materials(allocator_in)
{
    std::memcpy(bounding_volume, mesh.bounding_volume, sizeof(bounding_volume));
    materials.resize(slot_count());
    // Null marks a slot as empty: set_material_at tests for it before destroying a previous
    // material, and the posting methods send "no material" for it.
    for (Material *&material : materials)
        material = nullptr;
}

// Frees only what the mesh owns, its materials and the override table. No message is posted from
// here.
MeshObject::~MeshObject()
{
    for (Material *material : materials)
        Material::destroy(*allocator, material);
    if (batch_overrides)
        allocator->make_delete(batch_overrides);
    tag = 0;
}

u32 MeshObject::batch_count() const
{
    // The table's existence decides, not its size: an empty override table means zero batches, not
    // a return to the geometry's.
    if (batch_overrides)
        return batch_overrides->size();
    return geometry ? geometry->batches.size() : 0;
}

// Needs i below batch_count(). That also guarantees a geometry when there is no override table,
// since the count is 0 without either.
u32 MeshObject::batch_slot(u32 i) const
{
    return batch_overrides ? (*batch_overrides)[i].material_slot : geometry->batches[i].material_slot;
}

u32 MeshObject::batch_bone_set(u32 i) const
{
    return batch_overrides ? (*batch_overrides)[i].bone_set : geometry->batches[i].bone_set;
}

// Call only after can_post() holds, because the stream link is dereferenced twice unchecked. The
// returned pointer lies past the payload header, and data_size counts only the bytes from there
// on.
char *MeshObject::post(u32 operation, u32 data_size, bool create_list)
{
    StateReflectionStream &stream = **stream_link;
    MessageList &list = create_list ? stream.create_list : stream.update_lists[0];
    MessageHeader *message = list.append(RENDER_OBJECT_TYPE_MESH, u32(handle), operation, data_size);
    char *data = message_payload(message) + MESSAGE_PAYLOAD_HEADER;
    // Callers may leave bytes unwritten, such as the last three of the 8-byte flags message, and
    // these go out as zero.
    std::memset(data, 0, data_size);
    return data;
}

void MeshObject::post_word(u32 operation, u32 value)
{
    if (!can_post())
        return;
    std::memcpy(post(operation, 4, true), &value, 4);
}

u32 MeshObject::slot_count() const
{
    return geometry ? geometry->material_slots.size() : 0;
}

// Unlike set_material_at, this does not report the handles of the materials it replaces.
void MeshObject::bind_materials(const MaterialManager *set, IdString64 unit_name)
{
    const u32 count = slot_count();
    materials.resize(count);
    for (u32 i = 0; i < count; ++i) {
        const u32 slot = geometry->material_slots[i];
        const Material *source = set ? set->find(slot) : nullptr;
        // A repeated bind would leak the old material if the slot were overwritten without this.
        Material::destroy(*allocator, materials[i]);
        if (source) {
            materials[i] = Material::make_clone(*allocator, *source, 0);
            continue;
        }
        if (missing_materials_are_warnings())
            log_warning(
                "MeshObject",
                format_message("Failed looking up material: `%s` in material manager for mesh `%s` in unit `%s`",
                               format_id32(IdString32::from_id(slot)), format_id32(IdString32::from_id(name)),
                               format_id64(unit_name)));
        materials[i] = Material::make_fallback(*allocator);
    }
}

// Looks up each slot's material resource, then leaves creation and replacement to set_material_at,
// which also grows the array as needed.
void MeshObject::bind_slot_materials(const UnitResource &unit, ResourceManager *resource_manager)
{
    const u32 count = slot_count();
    for (u32 i = 0; i < count; ++i) {
        const u32 slot = geometry->material_slots[i];
        const i32 entry = unit.material_slot_index(slot);
        const MaterialResource *resource = nullptr;
        // A negative entry means the unit's map lacks the slot, so it must be ruled out before the
        // cast to u32 below.
        if (entry >= 0 && resource_manager) {
            const u64 material = unit.material_slots[u32(entry)].material;
            if (resource_manager->can_get(MaterialResource::RESOURCE_TYPE, material))
                resource = static_cast<const MaterialResource *>(
                    resource_manager->get(MaterialResource::RESOURCE_TYPE, material));
        }
        // By index, so a geometry that names a slot twice binds both.
        if (resource) {
            set_material_at(i, resource, resource->material_name_for_slot(slot));
            continue;
        }
        if (missing_materials_are_warnings())
            log_warning("Unit",
                        format_message("Failed assigning a material to slot `%s` in mesh `%s` and unit `%s`",
                                       format_id32(IdString32::from_id(slot)), format_id32(IdString32::from_id(name)),
                                       format_id64(IdString64::from_id(unit.name))));
        set_material_at(i, nullptr, 0);
    }
}

// Stops at the first match, so when a geometry names a slot twice the second keeps its material.
MaterialChange MeshObject::set_material(u32 slot_name, const MaterialResource *resource, u32 material_name)
{
    const u32 count = slot_count();
    for (u32 i = 0; i < count; ++i)
        if (geometry->material_slots[i] == slot_name)
            return set_material_at(i, resource, material_name);
    return {};
}

MaterialChange MeshObject::set_material_at(u32 slot, const MaterialResource *resource, u32 material_name)
{
    while (materials.size() <= slot)
        materials.push_back(nullptr);
    MaterialChange change;
    if (Material *previous = materials[slot]) {
        // Handle and name are read before the destroy, as the caller's report cannot be taken from
        // a freed material.
        change.previous_handle = previous->handle;
        change.previous_name = previous->name;
        Material::destroy(*allocator, previous);
        materials[slot] = nullptr;
    }
    Material *material = nullptr;
    // A single-material resource ignores material_name. A set is searched by it, and a null
    // resource or a failed search leaves material null for the fallback below.
    if (resource && !resource->is_set()) {
        material = resource->create_material(*allocator);
    } else if (const MaterialManager *set = resource ? resource->set() : nullptr) {
        if (const Material *source = set->find(material_name))
            material = Material::make_clone(*allocator, *source, 1);
    }
    if (!material)
        material = Material::make_fallback(*allocator);
    materials[slot] = material;
    change.material = material;
    return change;
}

void MeshObject::set_visibility(bool visible, u8 mask)
{
    if (!is_registered())
        return;
    // With mask 0x06, hiding turns 0xff into 0xf9 and showing turns it back into 0xff. A partly
    // set mask is completed: 0x02 shown becomes 0x06.
    u8 v = visibility;
    if ((v & mask) == mask) {
        if (visible)
            return;
        v = u8(v & ~mask);
    } else {
        v = visible ? u8(v | mask) : u8(v & ~mask);
    }
    visibility = v;
    if (!can_post())
        return;
    // Flags and visibility share one message, so both setters send the current value of each.
    char *data = post(MESH_SET_FLAGS, 8, true);
    std::memcpy(data, &flags, 4);
    data[4] = char(visibility);
}

void MeshObject::set_flags(u32 value)
{
    if (value == flags)
        return;
    // Stored even when nothing can be posted, so an unregistered mesh still takes new flags.
    flags = value;
    if (!can_post())
        return;
    char *data = post(MESH_SET_FLAGS, 8, true);
    std::memcpy(data, &flags, 4);
    data[4] = char(visibility);
}

void MeshObject::set_bounding_volume(const f32 (&min)[3], const f32 (&max)[3], f32 radius)
{
    for (int k = 0; k < 3; ++k) {
        bounding_volume[k] = min[k];
        bounding_volume[3 + k] = max[k];
    }
    bounding_volume[6] = radius;
    if (!can_post())
        return;
    // 32 bytes: the 4-byte flags word, then seven floats of 4 bytes each.
    char *data = post(MESH_SET_BOUNDING_VOLUME, 32, false);
    std::memcpy(data, &flags, 4);
    std::memcpy(data + 4, bounding_volume, sizeof bounding_volume);
}

void MeshObject::post_shader_pass_flags(u64 value)
{
    // The value is stored only when it can be posted. A call that could not post leaves the old
    // word, so repeating it later still sends the value.
    if (!can_post() || value == shader_pass_flags)
        return;
    shader_pass_flags = value;
    std::memcpy(post(MESH_SET_SHADER_PASS_FLAGS, 8, false), &value, 8);
}

void MeshObject::set_batch_overrides(const BatchOverride *records, u32 count)
{
    if (!batch_overrides)
        batch_overrides = allocator->make_new<Array<BatchOverride>>(*allocator);
    batch_overrides->resize(count);
    if (count)
        std::memcpy(batch_overrides->data(), records, u64(count) * sizeof(BatchOverride));
    if (!can_post())
        return;
    // Two records of 36 bytes make 8 + 72 = 80 bytes: count, list offset, then the records.
    char *data = post(MESH_SET_BATCH_OVERRIDES, 8 + u32(u64(count) * sizeof(BatchOverride)), true);
    const u32 offset = MESH_OVERRIDE_LIST_OFFSET;
    std::memcpy(data, &count, 4);
    std::memcpy(data + 4, &offset, 4);
    if (count)
        std::memcpy(data + 8, records, u64(count) * sizeof(BatchOverride));
}

void MeshObject::post_material_handles()
{
    if (!can_post())
        return;
    const u32 n = batch_count();
    char *data = post(MESH_SET_MATERIAL_HANDLES, 8 + 4 * n, true);
    // The offset counts from the payload start, ahead of the type id and handle, so 16 there is
    // data + 8 here.
    const u32 offset = MESH_HANDLE_LIST_OFFSET;
    std::memcpy(data, &n, 4);
    std::memcpy(data + 4, &offset, 4);
    for (u32 i = 0; i < n; ++i) {
        const u32 slot = batch_slot(i);
        // An override record may name a slot beyond the array; it is posted as having no material
        // instead of being read out of bounds.
        const Material *material = slot < materials.size() ? materials[slot] : nullptr;
        const u32 material_handle = material ? u32(material->handle) : 0xffffffffu;
        std::memcpy(data + 8 + 4 * i, &material_handle, 4);
    }
}

void MeshObject::post_materials(const RenderIntrinsic *conditions, u32 count)
{
    if (!can_post())
        return;
    const u32 n = batch_count();
    // The geometry's skin-weight count applies only to its own batches, so overrides send 0.
    const u32 skin_weights = batch_overrides || !geometry ? 0 : geometry->skin_weight_count();
    // Three batches with two 24-byte conditions take 16 + 24 + 48 = 88 bytes.
    const u64 size = 16 + 8 * u64(n) + sizeof(RenderIntrinsic) * u64(count);
    char *data = post(MESH_SET_MATERIALS, u32(size), false);
    const u32 offset = MESH_MATERIAL_LIST_OFFSET;
    std::memcpy(data, &skin_weights, 4);
    std::memcpy(data + 4, &n, 4);
    std::memcpy(data + 8, &count, 4);
    std::memcpy(data + 12, &offset, 4);
    for (u32 i = 0; i < n; ++i) {
        const u32 slot = batch_slot(i);
        const Material *material = slot < materials.size() ? materials[slot] : nullptr;
        const MaterialData *reference = material ? material->data : nullptr;
        // The pointer itself is sent, not the material data, so the data must still exist when the
        // message is read.
        std::memcpy(data + 16 + 8 * u64(i), &reference, 8);
    }
    if (count)
        std::memcpy(data + 16 + 8 * u64(n), conditions, sizeof(RenderIntrinsic) * u64(count));
}

void MeshObject::set_explicit_sort_value(u32 v)
{
    if (!can_post())
        return;
    // 98304 becomes 1.5. Values above 2^24 may be rounded by the conversion to single precision.
    const f32 value = f32(v) * (1.0f / 65536.0f);
    std::memcpy(post(MESH_SET_SORT_VALUE, 4, true), &value, 4);
}

void MeshObject::add_draw_resource(u32 resource_handle)
{
    post_word(MESH_ADD_DRAW_RESOURCE, resource_handle);
}

void MeshObject::remove_draw_resource(u32 resource_handle)
{
    post_word(MESH_REMOVE_DRAW_RESOURCE, resource_handle);
}

void MeshObject::clear_draw_resources()
{
    // The operation alone carries the meaning, so the message has no data.
    if (can_post())
        post(MESH_CLEAR_DRAW_RESOURCES, 0, true);
}

void MeshObject::refresh_merge_keys()
{
    if (can_post())
        std::memcpy(post(MESH_SET_MERGE_GROUP, 4, false), &MESH_KEEP_MERGE_GROUP, 4);
}

// A group of 0xffffffff has the same bytes as MESH_KEEP_MERGE_GROUP and therefore keeps the
// current group.
void MeshObject::set_merge_group(u32 group)
{
    if (can_post())
        std::memcpy(post(MESH_SET_MERGE_GROUP, 4, false), &group, 4);
}

} // namespace ironfern
