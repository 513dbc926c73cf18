/*
 * Turns a material resource into one memory block holding the header, the stored regions and,
 * behind them, pointers to the objects parsed from them. Loading checks the header before sizing
 * the block, copies the bytes in and then parses; a refused resource has its reason logged.
 * Bringing in and resolving work later on the loaded block. Accessors and unloading find the
 * objects again by recomputing the pointer position from the header, so its words must not change
 * while the block lives.
 */
#include "render/material_resource.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/material.h"
#include "render/material_data.h"
#include "render/material_manager.h"
#include "render/shader_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {

namespace material_resource_detail {

constexpr u64 HEADER_SIZE = sizeof(MaterialResource);
// Bytes, not a count: two pointers of 8 bytes each, the stored object and the shader blob.
constexpr u64 POINTER_SLOTS = 16;

u64 region_end(const u32 header[6])
{
    // Widened before adding, so an offset and size whose sum passes 32 bits cannot wrap to a small
    // end. With a blob, its end alone counts.
    return header[4] != MaterialResource::NO_SHADER_BLOB ? u64(header[4]) + header[5] : u64(header[2]) + header[3];
}

u64 slot_offset(const u32 header[6])
{
    // Rounds up to a multiple of 8: an end of 125 gives (125 + 7) & ~7 = 128, while 128 stays 128.
    return (region_end(header) + 7) & ~u64(7);
}

void *slot(const MaterialResource &resource, u32 index)
{
    void *object = nullptr;
    std::memcpy(&object, reinterpret_cast<const u8 *>(&resource) + slot_offset(resource.header) + index * 8,
                sizeof(object));
    return object;
}

void set_slot(u8 *bytes, u32 index, void *object)
{
    // The place comes from the header inside bytes, so the header must be copied into the block
    // before this is called.
    std::memcpy(bytes + slot_offset(reinterpret_cast<const u32 *>(bytes)) + index * 8, &object, sizeof(object));
}

RenderInterface *render_interface_of(void *user_data)
{
    // The pointer is read afresh at each call, so a render interface set or cleared later is seen
    // by the next callback.
    return user_data ? *static_cast<RenderInterface **>(user_data) : nullptr;
}

// The single material, its data and its blob; null pointers are skipped.
void destroy_single(Allocator &allocator, Material *material, MaterialData *data, ShaderResource *shader,
                    RenderInterface *render_interface)
{
    // The blob is withdrawn before it is destroyed, and the data is deleted after the Material
    // that points at it.
    if (shader) {
        remove_shader_blob(*shader, render_interface);
        destroy_shader_resource(shader);
    }
    Material::destroy(allocator, material);
    if (data)
        allocator.make_delete(data);
}

// Reads the stored objects into the block; null, or why the resource is refused (nothing left behind).
const char *read_objects(u8 *bytes, u64 name, Allocator &allocator)
{
    const u32 *header = reinterpret_cast<const u32 *>(bytes);
    const char *why = nullptr;
    if (header[1] == 0) {
        MaterialManager *set = MaterialManager::create(allocator, bytes + header[2], header[3], why);
        if (!set)
            return why;
        set_slot(bytes, 0, set);
        return nullptr;
    }
    MaterialData *data = allocator.make_new<MaterialData>(allocator);
    {
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(bytes + header[2], header[3]), allocator);
        StreamReader reader(allocator, stream);
        // The result is dropped because a failure also sets why, which is tested below.
        read_material_data(reader, *data, why);
    }
    ShaderResource *shader = nullptr;
    if (!why && header[4] != MaterialResource::NO_SHADER_BLOB) {
        shader = read_shader_blob(allocator, bytes + header[4], header[5], name, why);
        // Has to precede data->shader(), which then yields the upper half of the resource name:
        // 0x1122334455667788 binds 0x11223344.
        data->shader_name64 = name;
    }
    if (why) {
        // No render interface is passed, since the blob is not prepared until
        // material_resource_bring_in runs.
        destroy_single(allocator, nullptr, data, shader, nullptr);
        return why;
    }
    Material *material = allocator.make_new<Material>(allocator, 0);
    material->name = name;
    // Unloading reaches the data through this pointer to delete it, so it must keep naming this
    // object for the life of the resource.
    material->data = data;
    material->shader = data->shader();
    set_slot(bytes, 0, material);
    set_slot(bytes, 1, shader);
    return nullptr;
}

} // namespace material_resource_detail

namespace mrd = material_resource_detail;

const char *check_material_resource_header(const u32 header[6], u64 size)
{
    if (size < mrd::HEADER_SIZE)
        return "shorter than its header";
    const u64 data_end = u64(header[2]) + header[3];
    if (header[2] < mrd::HEADER_SIZE || data_end > size)
        return "material data outside the resource";
    if (header[4] != MaterialResource::NO_SHADER_BLOB) {
        const u64 blob_end = u64(header[4]) + header[5];
        if (header[4] < mrd::HEADER_SIZE || blob_end > size)
            return "shader blob outside the resource";
    }
    // The block is sized from the header, and the rest of the resource is read into it.
    if (mrd::region_end(header) != size)
        return "its size is not the end its header gives";
    // Keeps the block size, and the remaining byte count that material_resource_load casts to u32,
    // within 32 bits.
    if (mrd::slot_offset(header) + mrd::POINTER_SLOTS > 0xffffffffull)
        return "too large";
    return nullptr;
}

void *material_resource_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    u32 header[6] = {};
    const u64 size = reader.size();
    if (size >= mrd::HEADER_SIZE)
        reader.read_bytes(header, u32(mrd::HEADER_SIZE));
    const char *reason = reader.failed() ? "unreadable" : check_material_resource_header(header, size);
    u8 *bytes = nullptr;
    if (!reason) {
        const u64 block_size = mrd::slot_offset(header) + mrd::POINTER_SLOTS;
        MemoryBlock block = allocator.allocate(block_size, 8);
        if (!block.pointer)
            return nullptr;
        bytes = static_cast<u8 *>(block.pointer);
        // Zeroes the padding and both pointer slots, so a set, which fills only the first, leaves
        // the second null.
        std::memset(bytes, 0, block_size);
        std::memcpy(bytes, header, mrd::HEADER_SIZE);
        reader.read_bytes(bytes + mrd::HEADER_SIZE, u32(size - mrd::HEADER_SIZE));
        reason = reader.failed() ? "unreadable"
                                 : mrd::read_objects(bytes, name, allocator);
    }
    if (reason) {
        log_error("Material",
                  format_message("material `%s` is damaged: %s", format_id64(IdString64::from_id(name)), reason));
        if (bytes)
            allocator.deallocate(bytes);
        return nullptr;
    }
    return bytes;
}

void material_resource_unload(void *user_data, void *loaded, Allocator &allocator, void *)
{
    if (!loaded)
        return;
    MaterialResource &resource = *static_cast<MaterialResource *>(loaded);
    if (resource.is_set()) {
        MaterialManager::destroy(allocator, static_cast<MaterialManager *>(mrd::slot(resource, 0)));
    } else {
        Material *material = static_cast<Material *>(mrd::slot(resource, 0));
        // Material holds its data as const, but the resource owns it, so the cast lets it be
        // deleted here.
        mrd::destroy_single(allocator, material, material ? const_cast<MaterialData *>(material->data) : nullptr,
                            resource.shader_resource(), mrd::render_interface_of(user_data));
    }
    allocator.deallocate(loaded);
}

void material_resource_bring_in(void *user_data, void *loaded)
{
    if (!loaded)
        return;
    if (ShaderResource *shader = static_cast<MaterialResource *>(loaded)->shader_resource())
        prepare_shader_blob(*shader, mrd::render_interface_of(user_data));
}

void material_resource_resolve(void *, void *loaded, ResourceManager &resources)
{
    if (!loaded)
        return;
    MaterialResource &resource = *static_cast<MaterialResource *>(loaded);
    if (resource.is_set()) {
        if (auto *set = static_cast<MaterialManager *>(mrd::slot(resource, 0)))
            set->resolve(&resources);
        return;
    }
    auto *material = static_cast<Material *>(mrd::slot(resource, 0));
    // The data pointer and shader come out as before; what changes is the override list, rebuilt
    // with the textures now found.
    if (material && material->data)
        fill_material(*material, *material->data, &resources);
}

const void *MaterialResource::material() const
{
    return mrd::slot(*this, 0);
}

const MaterialManager *MaterialResource::set() const
{
    return is_set() ? static_cast<const MaterialManager *>(material()) : nullptr;
}

const Material *MaterialResource::single() const
{
    return is_set() ? nullptr : static_cast<const Material *>(material());
}

ShaderResource *MaterialResource::shader_resource() const
{
    return is_set() ? nullptr : static_cast<ShaderResource *>(mrd::slot(*this, 1));
}

Material *MaterialResource::create_material(Allocator &allocator) const
{
    const Material *source = single();
    return source ? Material::make_clone(allocator, *source, 1) : nullptr;
}

u32 MaterialResource::material_name_for_slot(u32 slot) const
{
    // Names ascend, so record 0 holds the lowest. In a set of 3 and 7, slot 7 keeps 7 and slot 5
    // gets 3; a single material or an empty set gives back the slot.
    const MaterialManager *materials = set();
    if (!materials || materials->records.size() == 0 || materials->contains(slot))
        return slot;
    return materials->records[0].name;
}

} // namespace ironfern
