/*
 * Turns 32-bit resource handles into Direct3D 11 objects and back into free slots. The low 24 bits
 * of a handle index an indirection table, which gives a slot in a record table chosen by the top 8
 * bits; the render target types share one table. Creation takes a slot, maps the index to it and
 * hands the record to a creator object; release does the reverse. Resource packets are decoded
 * here and drive the same creation and release path. Input layouts are cached separately with
 * reference counts, shared between shader stages and vertex declarations under a lock that also
 * guards the list of shaders already warned about.
 */
#include "render/d3d11/d3d_resource_manager.h"

#include "foundation/murmur_hash.h"
#include "foundation/temp_allocator.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_shader.h"
#include "render/d3d11/d3d_shader_pass.h"
#include "render/shader_template.h"
#include "render/vertex_channel.h"
#include "render/render_handle_pool.h"
#include "render/render_packet.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"

#include <cstddef>
#include <cstring>

namespace ironfern {

namespace {

constexpr u32 MURMUR_M = 0x5bd1e995;

// One MurmurHash2-style mixing step. It maps 0 to 0, so a null stage starts the layout hash at 0.
u32 mix(u32 x)
{
    x *= MURMUR_M;
    return (x ^ (x >> 24)) * MURMUR_M;
}

// Hands out the most recently freed slot first and grows the table only when no slot is free. A
// reused slot is not reset here, so its record holds whatever its release left. Growing can move
// the records, so a record pointer should not be kept across a creation.
template <class Record> u32 take(RecordTable<Record> &table)
{
    if (!table.free_slots.empty()) {
        u32 slot = table.free_slots.back();
        table.free_slots.pop_back();
        return slot;
    }
    u32 slot = table.records.size();
    table.records.resize(slot + 1);
    // Records in an array that does not own its elements are given their default values
    // explicitly, since the code that follows reads fields such as pointers from them.
    if constexpr (!Array<Record>::OWNS_ELEMENTS)
        table.records[slot] = Record{};
    return slot;
}

// Bounds-checked access: a slot beyond the table gives null. It does not tell whether the slot is
// in use.
template <class Record> Record *at(RecordTable<Record> &table, u32 slot)
{
    return slot < table.records.size() ? &table.records[slot] : nullptr;
}

// Gathers a texture packet's data pointers, or answers false when the packet is too short to hold them.
bool gather_pointers(const char *payload, u64 payload_size, u32 count_at, Array<const void *> &out)
{
    // The count and the offset are two u32 values side by side, hence 8 bytes. With count_at 32
    // the payload needs at least 40 bytes.
    if (payload_size < u64(count_at) + 8)
        return false;
    u32 count, offset;
    std::memcpy(&count, payload + count_at, 4);
    std::memcpy(&offset, payload + count_at + 4, 4);
    // Checked in 64 bits so that a large count cannot wrap, and before the resize so that a bad
    // count never sizes the array. With offset 40 and count 3 the payload must hold 40 + 3 * 8 =
    // 64 bytes.
    if (u64(offset) + u64(count) * 8 > payload_size)
        return false;
    out.resize(count);
    if (count)
        std::memcpy(out.data(), payload + offset, u64(count) * 8);
    return true;
}

// Packet bytes come from outside the renderer: a flag byte other than 0 or 1 must not reach a bool.
template <class Description> void normalise_flags(Description &, const void *) {}
// Reads the flag as a plain byte from the source, not through the bool already copied into the
// description, because reading a bool that holds another value is undefined. A byte of 2 becomes
// true.
template <> void normalise_flags(RawBufferDescription &d, const void *bytes)
{
    u8 uav;
    std::memcpy(&uav, static_cast<const u8 *>(bytes) + offsetof(RawBufferDescription, uav), 1);
    d.uav = uav != 0;
}

// Copies instead of casting, so the bytes need no particular alignment. The caller must have made
// sure that sizeof(Description) bytes are readable.
template <class Description> Description read_description(const void *bytes)
{
    Description d{};
    std::memcpy(static_cast<void *>(&d), bytes, sizeof(d));
    normalise_flags(d, bytes);
    return d;
}

// The data a creation packet of a vertex, index or raw buffer carries after its description: the u32 data offset
// at `offset_at`, then `bytes` bytes there. Null when the packet does not hold them all.
const void *packet_data(const char *payload, u64 payload_size, u32 offset_at, u64 bytes)
{
    if (payload_size < u64(offset_at) + 4)
        return nullptr;
    u32 offset;
    std::memcpy(&offset, payload + offset_at, 4);
    // The sum is done in 64 bits. With offset 48 and 64 bytes wanted, the payload must be at least
    // 112 bytes long; at 111 the result is null.
    return u64(offset) + bytes <= payload_size ? payload + offset : nullptr;
}

// A transient buffer keeps pointing at its data after the packet is gone, so it takes its owner's data (which the
// owner keeps valid until the last draw) rather than the packet's copy: data mode 0 an Array<char>, 1 the bytes.
const void *owner_data(u32 mode, u64 reference)
{
    if (!reference)
        return nullptr;
    // Mode 0 dereferences the array now, so the Array object itself must still exist when the
    // packet is executed, not only its bytes. A mode other than 0 and 1 gives null.
    if (mode == 0)
        return reinterpret_cast<const Array<char> *>(reference)->data();
    return mode == 1 ? reinterpret_cast<const void *>(reference) : nullptr;
}

} // namespace

// Multiplying before each xor makes the result depend on the order of the elements. The stage's
// address and the semantic name pointers inside the elements are hashed, not what they point to,
// so a hash has meaning only within the running process.
u32 input_layout_key_hash(const InputLayoutKey &key)
{
    u32 h = mix(u32(reinterpret_cast<uintptr_t>(key.stage)));
    for (u32 i = 0; i < key.element_count; ++i)
        h = h * MURMUR_M ^ mix(murmur_hash_32(&key.elements[i], sizeof(D3D11_INPUT_ELEMENT_DESC), 0));
    return h;
}

D3DResourceManager::D3DResourceManager(D3DRenderDevice &device, Allocator &backing)
    : m_allocator("D3DResourceManager", backing, 1), m_device(&device), m_indirection(m_allocator),
      m_shaders(m_allocator), m_render_targets(m_allocator), m_textures(m_allocator), m_vertex_buffers(m_allocator),
      m_index_buffers(m_allocator), m_constant_buffers(m_allocator), m_raw_buffers(m_allocator),
      m_declarations(m_allocator), m_input_layouts(m_allocator), m_warned_shaders(m_allocator)
{
    m_constant_buffer_manager = m_allocator.make_new<D3DConstantBufferManager>(m_allocator, device);
    m_texture_creator = m_allocator.make_new<D3DTextureCreator>(m_allocator, device);
    m_geometry_creator = m_allocator.make_new<D3DGeometryCreator>(m_allocator, device);
    // The copy cache is given the texture creator, so it has to be made after it and deleted
    // before it, as the destructor does.
    m_copy_cache = m_allocator.make_new<D3DRenderTargetCopyCache>(m_allocator, device, *m_texture_creator);
}

// The order matters: render targets and shaders go first, then each kind of record, then the
// creator that served it. The buffer loops visit free slots too, so the release functions must
// cope with a record that was already released.
D3DResourceManager::~D3DResourceManager()
{
    release_render_targets();
    // Passes give their buffers and shaders back while the objects that hold them still exist; the declarations
    // let go of their layouts below.
    for (D3DShader *&shader : m_shaders.records)
        if (shader) {
            shader->destroy();
            m_allocator.make_delete(shader);
            shader = nullptr;
        }
    m_allocator.make_delete(m_copy_cache);
    // Textures still live are released while their creator, whose memory holds them, still exists.
    for (TextureRecord &record : m_textures.records)
        if (record.texture || record.live)
            m_texture_creator->release_texture(record);
    m_allocator.make_delete(m_texture_creator);
    // Buffers still live go back while the objects whose memory holds them still exist.
    for (ConstantBufferSlot &slot : m_constant_buffers.records)
        m_constant_buffer_manager->release(slot);
    for (BufferRecord &record : m_vertex_buffers.records)
        m_geometry_creator->release_vertex_buffer(record);
    for (BufferRecord &record : m_index_buffers.records)
        m_geometry_creator->release_index_buffer(record);
    for (RawBufferRecord &record : m_raw_buffers.records)
        m_geometry_creator->release_typed_buffer(record);
    m_allocator.make_delete(m_constant_buffer_manager);
    m_allocator.make_delete(m_geometry_creator);
    // Views of released typed buffers stay in their records until the table goes.
    m_raw_buffers.records.clear();
    // Has to come before the layout cache is emptied, because declarations give back references
    // that are looked up in it.
    for (VertexDeclarationRecord &record : m_declarations.records)
        release_declaration(record);
    // Entries still here have references nobody gave back; they are deleted whatever their count.
    for (InputLayoutEntry &entry : m_input_layouts) {
        m_allocator.make_delete(entry.layout);
        m_allocator.deallocate(entry.elements);
    }
}

// Must pair each type with the same table as give_slot, or a freed slot would be handed out from
// the wrong table. A type without a table gives NO_SLOT, which makes create_any stop before it
// maps anything.
u32 D3DResourceManager::take_slot(u32 type)
{
    switch (type) {
    case HANDLE_TEXTURE: return take(m_textures);
    case HANDLE_RENDER_TARGET:
    case HANDLE_RELATIVE_RENDER_TARGET:
    case HANDLE_BACK_BUFFER: return take(m_render_targets);
    case HANDLE_CONSTANT_BUFFER: return take(m_constant_buffers);
    case HANDLE_VERTEX_BUFFER: return take(m_vertex_buffers);
    case HANDLE_INDEX_BUFFER: return take(m_index_buffers);
    case HANDLE_RAW_BUFFER: return take(m_raw_buffers);
    case HANDLE_VERTEX_DESCRIPTION: return take(m_declarations);
    case HANDLE_SHADER: return take(m_shaders);
    default: return NO_SLOT;
    }
}

// Only puts the number on the free list. The record must have been released before, since the next
// take may return this slot at once.
void D3DResourceManager::give_slot(u32 type, u32 slot)
{
    switch (type) {
    case HANDLE_TEXTURE: m_textures.free_slots.push_back(slot); return;
    case HANDLE_RENDER_TARGET:
    case HANDLE_RELATIVE_RENDER_TARGET:
    case HANDLE_BACK_BUFFER: m_render_targets.free_slots.push_back(slot); return;
    case HANDLE_CONSTANT_BUFFER: m_constant_buffers.free_slots.push_back(slot); return;
    case HANDLE_VERTEX_BUFFER: m_vertex_buffers.free_slots.push_back(slot); return;
    case HANDLE_INDEX_BUFFER: m_index_buffers.free_slots.push_back(slot); return;
    case HANDLE_RAW_BUFFER: m_raw_buffers.free_slots.push_back(slot); return;
    case HANDLE_VERTEX_DESCRIPTION: m_declarations.free_slots.push_back(slot); return;
    case HANDLE_SHADER: m_shaders.free_slots.push_back(slot); return;
    default: return;
    }
}

// Ignores the type bits, so callers check the type themselves before they use the slot in a table.
// An index past the table and an index that is not mapped both give NO_SLOT.
u32 D3DResourceManager::slot_of(u32 handle) const
{
    u32 index = handle & 0xffffff;
    return index < m_indirection.size() ? m_indirection[index] : NO_SLOT;
}

// Null for a handle of another type, an unmapped index or a slot outside the table. The other
// look-up methods follow the same pattern, and their callers treat null as nothing to do.
TextureRecord *D3DResourceManager::texture(u32 handle)
{
    if (handle >> 24 != HANDLE_TEXTURE)
        return nullptr;
    u32 slot = slot_of(handle);
    return slot == NO_SLOT ? nullptr : at(m_textures, slot);
}

// Absolute targets, relative targets and back buffers live in one table, so all three types are
// accepted here.
RenderTargetRecord *D3DResourceManager::render_target(u32 handle)
{
    u32 type = handle >> 24;
    if (type != HANDLE_RENDER_TARGET && type != HANDLE_RELATIVE_RENDER_TARGET && type != HANDLE_BACK_BUFFER)
        return nullptr;
    u32 slot = slot_of(handle);
    return slot == NO_SLOT ? nullptr : at(m_render_targets, slot);
}

void D3DResourceManager::create_render_target(u32 slot, RenderResource &description)
{
    RenderTargetRecord &record = m_render_targets.records[slot];
    if (description.type() == HANDLE_BACK_BUFFER)
        m_texture_creator->create_back_buffer_target(record, description);
    else
        m_texture_creator->create_render_target(record, description);
    // The clears below need the immediate context; without one the target is created but keeps
    // undefined contents.
    ID3D11DeviceContext *context = m_device->immediate_context();
    if (!context)
        return;
    // Only the first view is cleared: a depth target to depth 1.0 and stencil 0, otherwise the
    // first colour view to zero in all four channels. Direct3D does not define what a new texture
    // holds when it gets no initial data.
    if (record.depth_stencil && !record.depth_stencil_views.empty() && record.depth_stencil_views[0].get()) {
        context->ClearDepthStencilView(record.depth_stencil_views[0].get(), D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL,
                                       1.0f, 0);
    } else if (!record.render_target_views.empty() && record.render_target_views[0].get()) {
        const FLOAT black[4] = {0, 0, 0, 0};
        context->ClearRenderTargetView(record.render_target_views[0].get(), black);
    }
}

// Goes through release_resource so that the slot and the handle's index are freed as well, not
// just the Direct3D objects. Records that are not live are skipped, which keeps slots already on
// the free list from being added twice.
void D3DResourceManager::release_render_targets()
{
    for (u32 slot = 0; slot < m_render_targets.records.size(); ++slot) {
        RenderTargetRecord &record = m_render_targets.records[slot];
        if (!record.live)
            continue;
        u32 handle = record.handle;
        release_resource(&handle);
        // A record whose handle no longer leads to it (a stale index) still lets go of its objects.
        m_texture_creator->release_render_target(record);
    }
}

VertexDeclarationRecord *D3DResourceManager::declaration(u32 handle)
{
    if (handle >> 24 != HANDLE_VERTEX_DESCRIPTION)
        return nullptr;
    u32 slot = slot_of(handle);
    return slot == NO_SLOT ? nullptr : at(m_declarations, slot);
}

// The table stores pointers, so a D3DShader stays at its address when the table grows. After
// release the entry is null, and so is the result.
D3DShader *D3DResourceManager::shader(u32 handle)
{
    u32 slot = handle >> 24 == HANDLE_SHADER ? slot_of(handle) : NO_SLOT;
    D3DShader **record = slot == NO_SLOT ? nullptr : at(m_shaders, slot);
    return record ? *record : nullptr;
}

// True once per handle, until create_any makes a new shader under that handle and takes it off the
// list. Search and insertion share one lock, so of two threads asking at the same time only one
// gets true.
bool D3DResourceManager::first_shader_warning(u32 handle)
{
    ScopedCriticalSection lock(m_input_layout_lock);
    for (u32 warned : m_warned_shaders)
        if (warned == handle)
            return false;
    m_warned_shaders.push_back(handle);
    return true;
}

BufferRecord *D3DResourceManager::vertex_buffer(u32 handle)
{
    u32 slot = handle >> 24 == HANDLE_VERTEX_BUFFER ? slot_of(handle) : NO_SLOT;
    return slot == NO_SLOT ? nullptr : at(m_vertex_buffers, slot);
}

BufferRecord *D3DResourceManager::index_buffer(u32 handle)
{
    u32 slot = handle >> 24 == HANDLE_INDEX_BUFFER ? slot_of(handle) : NO_SLOT;
    return slot == NO_SLOT ? nullptr : at(m_index_buffers, slot);
}

RawBufferRecord *D3DResourceManager::raw_buffer(u32 handle)
{
    u32 slot = handle >> 24 == HANDLE_RAW_BUFFER ? slot_of(handle) : NO_SLOT;
    return slot == NO_SLOT ? nullptr : at(m_raw_buffers, slot);
}

ConstantBufferSlot *D3DResourceManager::constant_buffer(u32 handle)
{
    u32 slot = handle >> 24 == HANDLE_CONSTANT_BUFFER ? slot_of(handle) : NO_SLOT;
    return slot == NO_SLOT ? nullptr : at(m_constant_buffers, slot);
}

void D3DResourceManager::create_resource(const void *description, const Array<const void *> *data)
{
    create_any(description, data, nullptr);
}

void D3DResourceManager::create_buffer_resource(const void *description, const void *data)
{
    create_any(description, nullptr, data);
}

// Common path for all creation. Textures use the pointer array, the three geometry buffer types
// use the single data pointer, and the rest use neither. Every description starts with its 4-byte
// handle; how many further bytes are read depends on the type, so the caller must provide a
// complete description.
void D3DResourceManager::create_any(const void *description, const Array<const void *> *data, const void *buffer_data)
{
    u32 handle;
    std::memcpy(&handle, description, 4);
    u32 index = handle & 0xffffff, type = handle >> 24;
    // The none index names no object: it would size the table to 16 M entries and leave an object nothing releases.
    if (index == RenderHandlePool::NO_INDEX)
        return;
    // New entries must read as unmapped. If the table has 4 entries and index 9 arrives, it grows
    // to 10 and entries 4 to 9 are set to NO_SLOT.
    if (index >= m_indirection.size()) {
        u32 old = m_indirection.size();
        m_indirection.resize(index + 1);
        for (u32 i = old; i <= index; ++i)
            m_indirection[i] = NO_SLOT;
    }
    u32 slot = take_slot(type);
    if (slot == NO_SLOT)
        return;
    m_indirection[index] = slot;
    if (type == HANDLE_TEXTURE) {
        TextureHeader header;
        std::memcpy(&header, description, sizeof(header));
        TextureRecord &record = m_textures.records[slot];
        // A reused slot may still hold an old pointer, which must not be taken for a live texture.
        record.texture = nullptr;
        m_texture_creator->create_texture(record, header.core, data);
    } else if (type == HANDLE_VERTEX_DESCRIPTION) {
        VertexDeclaration declaration;
        std::memcpy(&declaration, description, sizeof declaration);
        m_declarations.records[slot].build(declaration);
    } else if (type == HANDLE_SHADER) {
        // The description is the shader template: its handle, then its library description.
        const ShaderTemplateDesc *desc = nullptr;
        std::memcpy(&desc, static_cast<const char *>(description) + offsetof(ShaderTemplate, desc), sizeof desc);
        {
            // The handle now names a new shader, which may be warned about again. A handle is in
            // the list at most once, so the search ends at the first match; the last entry fills
            // the gap because order does not matter.
            ScopedCriticalSection lock(m_input_layout_lock);
            for (u32 i = 0; i < m_warned_shaders.size(); ++i)
                if (m_warned_shaders[i] == handle) {
                    m_warned_shaders[i] = m_warned_shaders.back();
                    m_warned_shaders.pop_back();
                    break;
                }
        }
        auto *shader = m_allocator.make_new<D3DShader>(*this);
        m_shaders.records[slot] = shader;
        // With a null library description the handle still leads to a shader object, but one that
        // was not built.
        if (desc)
            shader->build(*m_device, const_cast<ShaderTemplateDesc &>(*desc));
    } else if (type == HANDLE_CONSTANT_BUFFER) {
        u32 size;
        // The size sits at byte 16, which is why a constant buffer packet needs at least 20 bytes
        // of payload.
        std::memcpy(&size, static_cast<const char *>(description) + 16, 4);
        m_constant_buffer_manager->create(m_constant_buffers.records[slot], size);
    } else if (type == HANDLE_VERTEX_BUFFER) {
        m_geometry_creator->create_vertex_buffer(m_vertex_buffers.records[slot],
                                                 read_description<VertexBufferDescription>(description), buffer_data);
    } else if (type == HANDLE_INDEX_BUFFER) {
        m_geometry_creator->create_index_buffer(m_index_buffers.records[slot],
                                                read_description<IndexBufferDescription>(description), buffer_data);
    } else if (type == HANDLE_RAW_BUFFER) {
        m_geometry_creator->create_typed_buffer(m_raw_buffers.records[slot],
                                                read_description<RawBufferDescription>(description), buffer_data);
    } else if (type == HANDLE_RENDER_TARGET || type == HANDLE_RELATIVE_RENDER_TARGET || type == HANDLE_BACK_BUFFER) {
        // Relative targets are resolved and back buffers sized in their description: the caller's own record (a
        // swap chain's, or a copy of a packet's).
        create_render_target(slot, *static_cast<RenderResource *>(const_cast<void *>(description)));
    }
}

void D3DResourceManager::create_resources(const Array<const void *> &descriptions)
{
    for (const void *d : descriptions)
        create_resource(d, nullptr);
}

void D3DResourceManager::release_declaration(VertexDeclarationRecord &record) { record.release(*this); }

// Takes the table entry by reference and nulls it, so later look-ups through the slot find no
// shader.
void D3DResourceManager::release_shader(D3DShader *&shader)
{
    if (!shader)
        return;
    // Cached layouts are matched by stage address. They must go before the stages are destroyed,
    // or a later stage allocated at the same address could be given a layout built for the old
    // one. Only vertex stages matter, since a layout is created against vertex shader bytecode.
    for (D3DShaderPass *pass : shader->passes)
        if (pass->stages[STAGE_VS])
            drop_shader_layouts(pass->stages[STAGE_VS]);
    shader->destroy();
    m_allocator.make_delete(shader);
    shader = nullptr;
}

// Reads only the handle, so a full description and a bare handle both work. Releasing a handle a
// second time does nothing, because its index was set to NO_SLOT the first time.
void D3DResourceManager::release_resource(const void *description)
{
    u32 handle;
    std::memcpy(&handle, description, 4);
    u32 index = handle & 0xffffff, type = handle >> 24;
    u32 slot = slot_of(handle);
    if (slot == NO_SLOT)
        return;
    if (type == HANDLE_TEXTURE) {
        if (TextureRecord *record = at(m_textures, slot))
            m_texture_creator->release_texture(*record);
    } else if (type == HANDLE_VERTEX_DESCRIPTION) {
        if (VertexDeclarationRecord *record = at(m_declarations, slot))
            release_declaration(*record);
    } else if (type == HANDLE_SHADER) {
        if (D3DShader **record = at(m_shaders, slot))
            release_shader(*record);
    } else if (type == HANDLE_CONSTANT_BUFFER) {
        if (ConstantBufferSlot *record = at(m_constant_buffers, slot))
            m_constant_buffer_manager->release(*record);
    } else if (type == HANDLE_VERTEX_BUFFER) {
        if (BufferRecord *record = at(m_vertex_buffers, slot))
            m_geometry_creator->release_vertex_buffer(*record);
    } else if (type == HANDLE_INDEX_BUFFER) {
        if (BufferRecord *record = at(m_index_buffers, slot))
            m_geometry_creator->release_index_buffer(*record);
    } else if (type == HANDLE_RAW_BUFFER) {
        if (RawBufferRecord *record = at(m_raw_buffers, slot))
            m_geometry_creator->release_typed_buffer(*record);
    } else if (type == HANDLE_RENDER_TARGET || type == HANDLE_RELATIVE_RENDER_TARGET || type == HANDLE_BACK_BUFFER) {
        if (RenderTargetRecord *record = at(m_render_targets, slot))
            m_texture_creator->release_render_target(*record);
    }
    // The slot is freed and the index unmapped only after the record has let go of its objects, so
    // the next creation can reuse both.
    give_slot(type, slot);
    m_indirection[index] = NO_SLOT;
}

void D3DResourceManager::release_resources(const Array<const void *> &descriptions)
{
    for (const void *d : descriptions)
        release_resource(d);
}

// Runs the packets in list order, so a release that follows a creation sees its result. A
// malformed or too short packet is skipped and the rest still run. The device context is needed
// only for texture updates, which are skipped when it is null.
void D3DResourceManager::execute_resource_context(RenderResourceContext &context, ID3D11DeviceContext *device_context)
{
    for (RenderPacket *packet = context.first_packet(); packet; packet = packet->next) {
        // Keeps the subtraction below from going under zero, which would make a broken packet look
        // very large to the size checks.
        if (packet->payload_offset > packet->size)
            continue;
        const char *payload = packet->payload();
        u64 payload_size = packet->size - packet->payload_offset;
        // Each packet kind handled below needs at least 4 bytes; for a release, the handle is all
        // that is read.
        if (payload_size < 4)
            continue;
        switch (packet->kind) {
        case CREATE_VERTEX_BUFFER: {
            if (payload_size < sizeof(VertexBufferDescription))
                break;
            auto d = read_description<VertexBufferDescription>(payload);
            // A transient buffer takes its owner's memory, others the bytes in the packet. The
            // size is computed in 64 bits: 100 vertices of stride 32 need 3200 bytes after the
            // offset stored at byte 40. If the data does not fit, the buffer is still created,
            // with a null data pointer.
            create_buffer_resource(payload, d.fields[0] == GEOMETRY_TRANSIENT
                                                ? owner_data(d.data_mode, d.data)
                                                : packet_data(payload, payload_size, 40, u64(d.count) * d.stride));
            break;
        }
        case CREATE_INDEX_BUFFER: {
            if (payload_size < sizeof(IndexBufferDescription))
                break;
            auto d = read_description<IndexBufferDescription>(payload);
            // Same choice as for vertex buffers, with the offset at byte 32. 300 indices take 1200
            // bytes when wide and 600 otherwise.
            create_buffer_resource(payload,
                                   d.fields[0] == GEOMETRY_TRANSIENT
                                       ? owner_data(d.data_mode, d.data)
                                       : packet_data(payload, payload_size, 32, u64(d.count) * (d.wide ? 4 : 2)));
            break;
        }
        case CREATE_RAW_BUFFER: {
            if (payload_size < sizeof(RawBufferDescription))
                break;
            auto d = read_description<RawBufferDescription>(payload);
            create_buffer_resource(payload, packet_data(payload, payload_size, 32, d.size));
            break;
        }
        case CREATE_CONSTANT_BUFFER:
            if (payload_size >= 20)
                create_resource(payload, nullptr);
            break;
        case CREATE_VERTEX_DESCRIPTION:
            if (payload_size >= sizeof(VertexDeclaration))
                create_resource(payload, nullptr);
            break;
        case CREATE_RENDER_TARGET: {
            // A packet holds a prefix of the description (72 bytes absolute, 96 relative); the rest stays default.
            RenderResource description(HANDLE_NONE);
            // Copies no more than the payload holds and no more than the description can take. The
            // local copy also lets creation change the description without touching the packet.
            std::memcpy(static_cast<void *>(&description), payload,
                        payload_size < sizeof description ? payload_size : sizeof description);
            create_resource(&description, nullptr);
            break;
        }
        case CREATE_SHADER: {
            // The payload holds a pointer to the shader template, not the template itself, so the
            // template must still exist when the packet is executed.
            const void *description = nullptr;
            if (payload_size >= 8)
                std::memcpy(&description, payload, 8);
            if (description)
                create_resource(description, nullptr);
            break;
        }
        case CREATE_TEXTURE: {
            TempAllocator scratch;
            Array<const void *> pointers(scratch);
            pointers.grow(10);
            // The pointer table starts after a 32-byte header, so passing this check also means
            // that the header is present. The pointers lead to memory outside the packet, which
            // must still be valid now.
            if (!gather_pointers(payload, payload_size, 32, pointers))
                break;
            create_resource(payload, pointers.empty() ? nullptr : &pointers);
            break;
        }
        case UPDATE_TEXTURE: {
            if (!device_context)
                break;
            TempAllocator scratch;
            Array<const void *> pointers(scratch);
            pointers.grow(10);
            // Two 32-byte headers, old then new, come before the count at byte 64. The check
            // demands at least 72 bytes, which covers both headers copied below.
            if (!gather_pointers(payload, payload_size, 64, pointers))
                break;
            TextureHeader old_texture, new_texture;
            std::memcpy(&old_texture, payload, 32);
            std::memcpy(&new_texture, payload + 32, 32);
            replace_texture(device_context, old_texture, new_texture, pointers.empty() ? nullptr : &pointers);
            break;
        }
        case RELEASE_VERTEX_BUFFER:
        case RELEASE_VERTEX_DESCRIPTION:
        case RELEASE_INDEX_BUFFER:
        case RELEASE_SHADER:
        case RELEASE_RENDER_TARGET:
        case RELEASE_TEXTURE:
        case RELEASE_RAW_BUFFER:
        case RELEASE_CONSTANT_BUFFER: release_resource(payload); break;
        default: break;
        }
    }
}

// Swaps the texture behind an existing handle for one with a different size or mip count. The
// record stays in its slot, so the handle remains valid. Supplied data fills the largest mips and
// the old texture provides the others; on refusal or failed creation the old texture is left as it
// was.
void D3DResourceManager::replace_texture(ID3D11DeviceContext *context, const TextureHeader &old_texture,
                                         const TextureHeader &new_texture, const Array<const void *> *data)
{
    TextureRecord *record = texture(old_texture.handle);
    if (!record || !record->texture || !record->texture->resource())
        return;
    const TextureDescriptionCore &o = old_texture.core, &n = new_texture.core;
    u32 old_mips = o.mip_levels, new_mips = n.mip_levels, k = data ? data->size() : 0;
    // Only slice 0 is written and copied, so anything with more slices would lose them.
    bool flat = o.image_type == TEXTURE_2D && n.image_type == TEXTURE_2D && o.layers == 1 && n.layers == 1;
    // The fewest mips that must be supplied because the old chain has no match for them. Going
    // from 10 to 12 mips needs at least 2 pointers; going from 12 to 10 needs none.
    u32 least = new_mips > old_mips ? new_mips - old_mips : 0;
    if (!flat || k < least || k > new_mips) {
        log_warning("D3DTexture", format_message("Texture replacement of %u mips by %u with %u data pointers refused",
                                                 old_mips, new_mips, k));
        return;
    }
    TextureRecord fresh;
    m_texture_creator->create_texture(fresh, n, nullptr);
    ID3D11Resource *target = fresh.texture ? fresh.texture->resource() : nullptr;
    if (!target) {
        m_texture_creator->release_texture(fresh);
        return;
    }
    for (u32 i = 0; i < k; ++i) {
        // Each level halves the size, and a side that reaches 0 counts as 1: mip 7 of a 256 x 64
        // texture is 2 x 1.
        u32 w = n.width >> i, h = n.height >> i;
        D3DLevelPitch p = d3d_level_pitch(n.format, w ? w : 1, h ? h : 1);
        context->UpdateSubresource(target, i, nullptr, (*data)[i], p.row_pitch, 0);
    }
    // New mip i shows what old mip i + old − new showed, whichever way the chain changed.
    for (u32 i = k; i < new_mips; ++i)
        context->CopySubresourceRegion(target, i, 0, 0, 0, record->texture->resource(), i + old_mips - new_mips,
                                       nullptr);
    // The old texture is released only after the copies from it were issued. Ownership of the new
    // objects then moves into the record, so fresh is not released on this path.
    m_texture_creator->release_texture(*record);
    record->texture = fresh.texture;
    record->view = static_cast<OwnedInterface<ID3D11ShaderResourceView> &&>(fresh.view);
    record->srgb_view = static_cast<OwnedInterface<ID3D11ShaderResourceView> &&>(fresh.srgb_view);
    record->live = fresh.live;
    record->byte_size = fresh.byte_size;
}

// The destination's type decides which table both handles are looked up in. Mixing a texture with
// a render target makes one look-up return null, and nothing is copied.
void D3DResourceManager::copy_resource(ID3D11DeviceContext *context, u32 destination, u32 source, const D3D11_BOX *box,
                                       const u32 point[3], u32 source_mask, u32 destination_mask)
{
    if (destination >> 24 == HANDLE_TEXTURE) {
        TextureRecord *to = texture(destination), *from = texture(source);
        if (to && from)
            m_texture_creator->copy_region(context, to->texture, from->texture, box, point, source_mask,
                                           destination_mask);
        return;
    }
    RenderTargetRecord *to = render_target(destination), *from = render_target(source);
    if (to && from)
        m_texture_creator->copy_region(context, to->resource, from->resource, box, point, source_mask,
                                       destination_mask);
}

void D3DResourceManager::update_resource(ID3D11DeviceContext *context, const TextureHeader &update,
                                         const Array<const void *> &data)
{
    if (TextureRecord *record = texture(update.handle))
        m_texture_creator->update_texture(context, *record, update.core, data);
}

void D3DResourceManager::update_texture_region(ID3D11DeviceContext *context, const TextureHeader &header,
                                               const TextureSubresourceSelector &selector,
                                               const TextureRegionOrigin &origin, const TextureRegionExtent &extent,
                                               const void *data)
{
    if (TextureRecord *record = texture(header.handle))
        m_texture_creator->update_region(context, *record, header.core, selector, origin, extent, data);
}

// The handle's type selects the updater, and a handle with no record is ignored. Buffer
// descriptions are read in full, so the caller must pass the complete structure for those types,
// not just a handle.
void D3DResourceManager::update_resource(D3DContextExecutor &executor, const void *description, u32 offset, u32 size,
                                         const void *data)
{
    u32 handle;
    std::memcpy(&handle, description, 4);
    switch (handle >> 24) {
    case HANDLE_CONSTANT_BUFFER:
        if (ConstantBufferSlot *slot = constant_buffer(handle))
            m_constant_buffer_manager->update(executor, *slot, data, size);
        return;
    case HANDLE_VERTEX_BUFFER:
        if (BufferRecord *record = vertex_buffer(handle))
            m_geometry_creator->update_vertex_buffer(*record, read_description<VertexBufferDescription>(description),
                                                     offset, size, data);
        return;
    case HANDLE_INDEX_BUFFER:
        if (BufferRecord *record = index_buffer(handle))
            m_geometry_creator->update_index_buffer(*record, read_description<IndexBufferDescription>(description),
                                                    offset, size, data);
        return;
    case HANDLE_RAW_BUFFER:
        if (RawBufferRecord *record = raw_buffer(handle))
            m_geometry_creator->update_typed_buffer(*record, read_description<RawBufferDescription>(description),
                                                    offset, size, data);
        return;
    default: return;
    }
}

// Returns a layout with one reference added for the caller, who must pass it on to
// record_input_layout or give it back with release_input_layout. Null means that creation failed,
// and then nothing is cached. The lock is held during creation too, so two threads with the same
// key cannot both create the layout.
ID3D11InputLayout *D3DResourceManager::get_input_layout(const InputLayoutKey &key)
{
    ScopedCriticalSection lock(m_input_layout_lock);
    u32 hash = input_layout_key_hash(key);
    u64 bytes = u64(key.element_count) * sizeof(D3D11_INPUT_ELEMENT_DESC);
    for (InputLayoutEntry &entry : m_input_layouts) {
        // The hash only rules out most mismatches cheaply; the full comparison decides. Semantic
        // names are compared by address, so equal text stored in two places makes two entries.
        // With no elements, memcmp is skipped because the pointers may be null.
        if (entry.hash == hash && entry.stage == key.stage && entry.element_count == key.element_count &&
            (bytes == 0 || std::memcmp(entry.elements, key.elements, bytes) == 0)) {
            ++entry.references;
            return entry.layout->get();
        }
    }
    auto *layout = m_allocator.make_new<OwnedInterface<ID3D11InputLayout>>();
    ID3D11Device *device = m_device->device();
    if (!device || !key.stage ||
        FAILED(device->CreateInputLayout(key.elements, key.element_count, key.stage->bytecode(),
                                         key.stage->bytecode_size(), layout->out())) ||
        !layout->get()) {
        m_allocator.make_delete(layout);
        return nullptr;
    }
    // The entry needs its own copy, since the key's elements belong to the caller and later
    // look-ups compare against them. An empty key still gets a small block, so every entry has one
    // to free.
    auto *elements = static_cast<D3D11_INPUT_ELEMENT_DESC *>(m_allocator.allocate(bytes ? bytes : 4, 8).pointer);
    if (bytes)
        std::memcpy(elements, key.elements, bytes);
    m_input_layouts.push_back({hash, key.stage, key.element_count, elements, layout, 1});
    return layout->get();
}

// A layout that is not in the cache, null included, is ignored.
void D3DResourceManager::release_input_layout(ID3D11InputLayout *layout)
{
    ScopedCriticalSection lock(m_input_layout_lock);
    for (u32 i = 0; i < m_input_layouts.size(); ++i) {
        InputLayoutEntry &entry = m_input_layouts[i];
        if (entry.layout->get() != layout)
            continue;
        // At the last reference the entry's objects are freed first, because the last entry is
        // then copied over it to close the gap.
        if (--entry.references == 0) {
            m_allocator.make_delete(entry.layout);
            m_allocator.deallocate(entry.elements);
            entry = m_input_layouts.back();
            m_input_layouts.pop_back();
        }
        return;
    }
}

// Passes the caller's reference to the declaration, which keeps it until it is released or the
// shader goes. If add_layout does not take the layout, the reference is given back here so that
// the count stays right.
void D3DResourceManager::record_input_layout(u32 declaration_handle, const D3DShaderStage *stage,
                                             ID3D11InputLayout *layout)
{
    VertexDeclarationRecord *record = declaration(declaration_handle);
    if (!record) {
        // Nobody would give the job's reference back otherwise.
        release_input_layout(layout);
        return;
    }
    if (!record->add_layout(stage, layout))
        release_input_layout(layout);
}

// Gives back, for each declaration, the layout paired with this stage. The stage pointer is only
// compared, never followed. The search stops at the first match, so it relies on a declaration
// holding at most one pair per stage.
void D3DResourceManager::drop_shader_layouts(const D3DShaderStage *stage)
{
    for (VertexDeclarationRecord &record : m_declarations.records) {
        for (u32 i = 0; i < record.pairs.size(); ++i) {
            if (record.pairs[i].stage != stage)
                continue;
            release_input_layout(record.pairs[i].layout);
            record.pairs[i] = record.pairs.back();
            record.pairs.pop_back();
            break;
        }
    }
}

} // namespace ironfern
