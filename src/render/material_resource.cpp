#include "render/material_resource.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/material.h"
#include "render/material_manager.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {

namespace material_resource_detail {

constexpr u64 HEADER_SIZE = sizeof(MaterialResource);
constexpr u64 POINTER_SLOTS = 16;

u64 region_end(const u32 header[6])
{
    return header[4] != MaterialResource::NO_SHADER_BLOB ? u64(header[4]) + header[5] : u64(header[2]) + header[3];
}

u64 slot_offset(const u32 header[6])
{
    return (region_end(header) + 7) & ~u64(7);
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
    // The pointer slots sit behind the last region, so whatever follows it is not kept.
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
    if (reason) {
        log_error("Material",
                  format_message("material `%s` is damaged: %s", format_id64(IdString64::from_id(name)), reason));
        return nullptr;
    }
    const u64 block_size = mrd::slot_offset(header) + mrd::POINTER_SLOTS;
    MemoryBlock block = allocator.allocate(block_size, 8);
    if (!block.pointer)
        return nullptr;
    u8 *bytes = static_cast<u8 *>(block.pointer);
    std::memset(bytes, 0, block_size);
    std::memcpy(bytes, header, mrd::HEADER_SIZE);
    reader.read_bytes(bytes + mrd::HEADER_SIZE, u32(mrd::region_end(header) - mrd::HEADER_SIZE));
    // A short read leaves zeros; the header was checked against the size, so nothing reads past the block.
    return block.pointer;
}

void material_resource_unload(void *, void *resource, Allocator &allocator, void *)
{
    if (resource)
        allocator.deallocate(resource);
}

const void *MaterialResource::material() const
{
    const u64 slot = mrd::slot_offset(header);
    const void *object = nullptr;
    std::memcpy(&object, reinterpret_cast<const u8 *>(this) + slot, sizeof(object));
    return object;
}

const MaterialManager *MaterialResource::set() const
{
    return is_set() ? static_cast<const MaterialManager *>(material()) : nullptr;
}

const Material *MaterialResource::single() const
{
    return is_set() ? nullptr : static_cast<const Material *>(material());
}

Material *MaterialResource::create_material(Allocator &allocator) const
{
    const Material *source = single();
    return source ? Material::make_clone(allocator, *source, 1) : nullptr;
}

u32 MaterialResource::material_name_for_slot(u32 slot) const
{
    const MaterialManager *materials = set();
    if (!materials || materials->records.size() == 0 || materials->contains(slot))
        return slot;
    return materials->records[0].name;
}

} // namespace ironfern
