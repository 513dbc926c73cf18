/*
 * Fills buffer records with Direct3D buffers and later rewrites, enlarges or empties them. Vertex
 * and index calls reduce their descriptions to a mode, a format and an element size and meet in
 * create_buffer and update_buffer, while typed buffers get even their first storage through the
 * update path. An update that ends past the current size builds a new buffer first and swaps it
 * into the record's holder only after Direct3D has accepted it. What was swapped out waits in
 * m_retired. The helpers make_grown, write_typed, grow_typed and retire take no lock and rely on
 * the calling update holding m_immediate_lock.
 */
#include "render/d3d11/d3d_geometry_creator.h"

#include "render/d3d11/d3d_render_device.h"

#include <cstring>

#include <emmintrin.h>

namespace ironfern {

namespace {

// ByteWidth is a 32-bit field, so sizes are computed in 64 bits and compared with this before they
// are narrowed.
constexpr u64 MAX_BYTE_WIDTH = 0xffffffffull;

// A typed buffer's holder with the CPU copy that a CPU-written buffer keeps: a discarding map loses everything it
// does not write, so a write at an offset restores the rest from here.
class TypedBufferObject final : public ResourceObject {
public:
    explicit TypedBufferObject(Allocator &allocator)
        : ResourceObject(ResourceObjectKind::buffer), m_allocator(allocator)
    {}
    ~TypedBufferObject() override { m_allocator.deallocate(m_copy); }

    u8 *copy() const { return m_copy; }
    u32 copy_size() const { return m_copy_size; }
    // Takes a block of `size` bytes from the allocator that made this object.
    void adopt(u8 *block, u32 size)
    {
        // The previous copy is freed here, so a caller that wants its bytes must have moved them
        // into `block` beforehand.
        m_allocator.deallocate(m_copy);
        m_copy = block;
        m_copy_size = size;
    }

private:
    // The object keeps a reference and frees its copy through it, so the allocator has to outlive
    // the object.
    Allocator &m_allocator;
    u8 *m_copy = nullptr;
    u32 m_copy_size = 0;
};

u32 buffer_bytes(ID3D11Resource *resource)
{
    // Zero for a missing buffer makes a growth from nothing copy no old bytes.
    if (!resource)
        return 0;
    D3D11_BUFFER_DESC desc{};
    static_cast<ID3D11Buffer *>(resource)->GetDesc(&desc);
    return desc.ByteWidth;
}

u32 index_bytes(u32 format)
{
    // Any format other than R16_UINT counts as 32-bit indices.
    return format == DXGI_FORMAT_R16_UINT ? 2 : 4;
}

// The same bytes to two places, read once: a whole-buffer write fills the CPU copy and the mapped buffer together.
void copy_twice(u8 *first, u8 *second, const u8 *from, u32 size)
{
    u32 at = 0;
    // Whole 64-byte blocks go through the loop and the rest through memcpy: for 150 bytes the loop
    // covers 0 to 127 and the tail is 22 bytes. The unaligned loads and stores put no alignment
    // demand on any of the three pointers.
    for (; at + 64 <= size; at += 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + at));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + at + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + at + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + at + 48));
        // Both stores come from the registers, so the mapped memory is only written and never read
        // back, which would be slow on write-combined memory.
        for (u8 *to : {first + at, second + at}) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to), a);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 16), b);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 32), c);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 48), d);
        }
    }
    std::memcpy(first + at, from + at, size - at);
    std::memcpy(second + at, from + at, size - at);
}

} // namespace

TypedBufferFormat typed_buffer_format(u32 element_format)
{
    static constexpr TypedBufferFormat TABLE[8] = {
        {12, DXGI_FORMAT_R32G32B32_FLOAT},   {16, DXGI_FORMAT_R32G32B32A32_FLOAT},
        {8, DXGI_FORMAT_R16G16B16A16_FLOAT}, {4, DXGI_FORMAT_R32_UINT},
        {8, DXGI_FORMAT_R32G32_UINT},        {12, DXGI_FORMAT_R32G32B32_UINT},
        {16, DXGI_FORMAT_R32G32B32A32_UINT}, {2, DXGI_FORMAT_R16_UINT},
    };
    return element_format < 8 ? TABLE[element_format] : TypedBufferFormat{0, DXGI_FORMAT_UNKNOWN};
}

// Members are initialised in declaration order, so m_allocator must stay declared ahead of
// m_retired, which allocates from it.
D3DGeometryCreator::D3DGeometryCreator(Allocator &manager, D3DRenderDevice &device)
    : m_allocator("D3DGeometryCreator", manager, 1), m_device(&device), m_retired(m_allocator)
{}

D3DGeometryCreator::~D3DGeometryCreator()
{
    release_retired();
}

template <class T> void D3DGeometryCreator::retire(OwnedInterface<T> &holder)
{
    // Ownership is read before detach empties the holder. An interface the holder did not own is
    // dropped without being queued, since release_retired calls Release once for each entry.
    bool owned = holder.owned();
    if (T *object = holder.detach(); object && owned)
        m_retired.push_back(object);
    holder.reset();
}

void D3DGeometryCreator::release_retired()
{
    ScopedCriticalSection lock(m_immediate_lock);
    for (IUnknown *object : m_retired)
        object->Release();
    m_retired.clear();
}

void D3DGeometryCreator::create_vertex_buffer(BufferRecord &record, const VertexBufferDescription &d, const void *data)
{
    // For vertex buffers the stride serves twice: as the element size and as the value kept in the
    // record's format field. The description's further bind flags are added to the vertex-buffer
    // flag.
    create_buffer(record, d.fields[0], d.stride, d.count, d.stride, D3D11_BIND_VERTEX_BUFFER | u32(d.further), data);
}

void D3DGeometryCreator::create_index_buffer(BufferRecord &record, const IndexBufferDescription &d, const void *data)
{
    u32 format = d.wide ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT;
    create_buffer(record, d.fields[0], format, d.count, index_bytes(format), D3D11_BIND_INDEX_BUFFER, data);
}

void D3DGeometryCreator::create_buffer(BufferRecord &record, u32 mode, u32 format, u32 count, u32 element_bytes,
                                       u32 bind, const void *data)
{
    // The old contents go first, which also leaves record.buffer null for the transient path
    // below.
    release_vertex_buffer(record);
    record.format = format;
    record.count = count;
    record.live = 1;
    if (mode == GEOMETRY_TRANSIENT) {
        // A transient record gets no holder and keeps only the caller's pointer, so that memory
        // must stay valid for as long as draws read it.
        record.transient = 1;
        record.transient_data = data;
        return;
    }
    record.transient = 0;
    // The holder is made before the size checks, so a refused or empty buffer still leaves a live
    // record whose holder has no resource; a later update can grow it.
    record.buffer = m_allocator.make_new<ResourceObject>(ResourceObjectKind::buffer);
    // The product needs 64 bits: 70000 elements of 70000 bytes are 4900000000, which would wrap to
    // 605032704 in 32 bits and pass the check below.
    u64 bytes = u64(count) * element_bytes;
    ID3D11Device *device = m_device->device();
    if (bytes == 0 || bytes > MAX_BYTE_WIDTH || !device)
        return;
    // An immutable buffer must receive its contents at creation, so a static one needs non-null
    // data to be accepted.
    D3D11_BUFFER_DESC desc{
        u32(bytes), mode == GEOMETRY_STATIC ? D3D11_USAGE_IMMUTABLE : D3D11_USAGE_DEFAULT, bind, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA initial{data, 0, 0};
    OwnedInterface<ID3D11Buffer> buffer;
    if (SUCCEEDED(device->CreateBuffer(&desc, data ? &initial : nullptr, buffer.out())) && buffer)
        record.buffer->resource_holder().assign(buffer.detach());
}

void D3DGeometryCreator::update_vertex_buffer(BufferRecord &record, const VertexBufferDescription &d, u32 offset,
                                              u32 size, const void *data)
{
    update_buffer(record, d.fields[0], d.stride, d.count, d.stride, D3D11_BIND_VERTEX_BUFFER | u32(d.further), offset,
                  size, data);
}

void D3DGeometryCreator::update_index_buffer(BufferRecord &record, const IndexBufferDescription &d, u32 offset,
                                             u32 size, const void *data)
{
    u32 format = d.wide ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT;
    update_buffer(record, d.fields[0], format, d.count, index_bytes(format), D3D11_BIND_INDEX_BUFFER, offset, size,
                  data);
}

void D3DGeometryCreator::update_buffer(BufferRecord &record, u32 mode, u32 format, u32 count, u32 element_bytes,
                                       u32 bind, u32 offset, u32 size, const void *data)
{
    ScopedCriticalSection lock(m_immediate_lock);
    if (mode == GEOMETRY_TRANSIENT) {
        if (!record.transient)
            return; // a buffer made on the device cannot turn into CPU data
        // A packet carries only `size` bytes: a draw must not read more elements than they hold.
        u64 held = element_bytes ? size / element_bytes : 0;
        record.transient_data = data;
        record.format = format;
        // With 12-byte elements, a size of 100 and a count of 10, held is 8 and the record gets 8
        // elements. A size of 0 means no limit was given, and the description's count stands.
        record.count = size && held < count ? u32(held) : count;
        return;
    }
    u64 end = u64(offset) + size;
    // The sum is 0 only when offset and size both are. Passing the upper limit here is what makes
    // the later u32 casts and the helpers' `offset + size` free of overflow.
    if (end == 0 || end > MAX_BYTE_WIDTH || record.transient || !record.buffer || !element_bytes)
        return;
    ID3D11DeviceContext *immediate = m_device->immediate_context();
    ID3D11Device *device = m_device->device();
    if (!immediate || !device)
        return;
    ID3D11Resource *old = record.buffer->resource();
    if (end > u64(record.count) * element_bytes) {
        // The replacement has default usage whatever the mode was, because UpdateSubresource
        // cannot write an immutable buffer.
        D3D11_BUFFER_DESC desc{u32(end), D3D11_USAGE_DEFAULT, bind, 0, 0, 0};
        OwnedInterface<ID3D11Buffer> fresh;
        // The old size is asked of Direct3D and not derived from the record, whose count is
        // rounded down: a buffer grown to 100 bytes with a stride of 12 records 8 elements, or 96
        // bytes.
        if (!make_grown(old, buffer_bytes(old), desc, offset, size, data, fresh))
            return; // the old buffer and its contents stay
        retire(record.buffer->resource_holder());
        record.buffer->resource_holder().assign(fresh.detach());
        record.count = u32(end / element_bytes);
        record.format = format;
        return;
    }
    if (!data || !old)
        return;
    // For a buffer the box counts bytes from left to right, with right exclusive; the other two
    // axes must span 0 to 1, or the box is empty and nothing is written.
    D3D11_BOX box{offset, 0, 0, u32(end), 1, 1};
    immediate->UpdateSubresource(old, 0, &box, data, size, 0);
}

bool D3DGeometryCreator::make_grown(ID3D11Resource *old, u32 old_bytes, const D3D11_BUFFER_DESC &desc, u32 offset,
                                    u32 size, const void *data, OwnedInterface<ID3D11Buffer> &out)
{
    ID3D11Device *device = m_device->device();
    ID3D11DeviceContext *immediate = m_device->immediate_context();
    // With offset 0 the new end equals `size`, so the data fills the entire buffer and can be its
    // initial contents, with no copy from the old one.
    if (offset == 0 && data) {
        D3D11_SUBRESOURCE_DATA initial{data, 0, 0};
        return SUCCEEDED(device->CreateBuffer(&desc, &initial, out.out())) && out;
    }
    if (FAILED(device->CreateBuffer(&desc, nullptr, out.out())) || !out)
        return false;
    // Old bytes from `offset` up are not copied, since the data replaces them. Growing 256 bytes
    // by writing 128 at offset 192 gives 320 bytes: 0 to 191 are copied and 192 to 319 come from
    // `data`.
    u32 kept = old_bytes < offset ? old_bytes : offset;
    if (old && kept) {
        D3D11_BOX box{0, 0, 0, kept, 1, 1};
        immediate->CopySubresourceRegion(out.get(), 0, 0, 0, 0, old, 0, &box);
    }
    if (data && size) {
        D3D11_BOX box{offset, 0, 0, offset + size, 1, 1};
        immediate->UpdateSubresource(out.get(), 0, &box, data, size, 0);
    }
    return true;
}

void D3DGeometryCreator::release_vertex_buffer(BufferRecord &record)
{
    // Deleting the holder below destroys Direct3D objects in any case, so this is also a moment
    // when the retired ones can go.
    release_retired();
    if (record.buffer)
        m_allocator.make_delete(record.buffer);
    record.buffer = nullptr;
    record.transient_data = nullptr;
    record.transient = 0;
    record.live = 0;
}

void D3DGeometryCreator::create_typed_buffer(RawBufferRecord &record, const RawBufferDescription &d, const void *data)
{
    release_typed_buffer(record);
    // The views left by the slot's previous use are dropped directly, not retired, as creation
    // runs while no worker records.
    record.view.reset();
    record.unordered_view.reset();
    record.buffer = m_allocator.make_new<TypedBufferObject>(m_allocator);
    record.live = 1;
    // Zero capacity sends the update below into grow_typed, which makes the buffer and its views.
    // A description of size 0 at this point leaves a holder without a resource.
    record.capacity = 0;
    update_typed_buffer(record, d, 0, d.size, data);
}

void D3DGeometryCreator::update_typed_buffer(RawBufferRecord &record, const RawBufferDescription &d, u32 offset,
                                             u32 size, const void *data)
{
    ScopedCriticalSection lock(m_immediate_lock);
    u64 end = u64(offset) + size;
    if (end == 0 || end > MAX_BYTE_WIDTH || !record.buffer || !m_device->device() || !m_device->immediate_context())
        return;
    // The second test catches a holder that never got a buffer.
    if (end > record.capacity || !record.buffer->resource())
        grow_typed(record, d, u32(end), offset, size, data);
    else
        write_typed(record, d, offset, size, data);
}

void D3DGeometryCreator::write_typed(RawBufferRecord &record, const RawBufferDescription &d, u32 offset, u32 size,
                                     const void *data)
{
    if (!data)
        return;
    ID3D11DeviceContext *immediate = m_device->immediate_context();
    ID3D11Resource *buffer = record.buffer->resource();
    if (d.updatable != TYPED_BUFFER_CPU_WRITTEN) {
        D3D11_BOX box{offset, 0, 0, offset + size, 1, 1};
        immediate->UpdateSubresource(buffer, 0, &box, data, size, 0);
        return;
    }
    // The cast relies on create_typed_buffer, which puts a TypedBufferObject into every raw record
    // it fills.
    auto *object = static_cast<TypedBufferObject *>(record.buffer);
    if (!object->copy() || object->copy_size() < offset + size)
        return;
    const bool whole = offset == 0 && size == object->copy_size();
    // A partial write goes into the copy first and the full copy is then uploaded: 16 bytes at
    // offset 64 of a 256-byte buffer change bytes 64 to 79 of the copy, and all 256 are sent.
    if (!whole)
        std::memcpy(object->copy() + offset, data, size);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(immediate->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped)) || !mapped.pData) {
        // The copy takes the data even when the map is refused, so the next partial write uploads
        // current contents. A partial write has already updated it above.
        if (whole)
            std::memcpy(object->copy(), data, size);
        return;
    }
    if (whole)
        copy_twice(object->copy(), static_cast<u8 *>(mapped.pData), static_cast<const u8 *>(data), size);
    else
        std::memcpy(mapped.pData, object->copy(), object->copy_size());
    immediate->Unmap(buffer, 0);
}

void D3DGeometryCreator::grow_typed(RawBufferRecord &record, const RawBufferDescription &d, u32 end, u32 offset,
                                    u32 size, const void *data)
{
    ID3D11Device *device = m_device->device();
    auto *object = static_cast<TypedBufferObject *>(record.buffer);
    ID3D11Resource *old = object->resource();
    bool cpu_written = d.updatable == TYPED_BUFFER_CPU_WRITTEN;
    u32 bind = D3D11_BIND_SHADER_RESOURCE | (d.uav ? D3D11_BIND_UNORDERED_ACCESS : 0u);
    D3D11_BUFFER_DESC desc{end,  cpu_written ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_DEFAULT,
                           bind, cpu_written ? u32(D3D11_CPU_ACCESS_WRITE) : 0u,
                           0,    0};
    OwnedInterface<ID3D11Buffer> fresh;
    if (cpu_written) {
        auto *copy = static_cast<u8 *>(m_allocator.allocate(end, 16).pointer);
        if (!copy)
            return;
        // Only old bytes below `offset` are carried over; the gap up to `offset` is zeroed. With a
        // 64-byte copy and 20 bytes written at offset 100, end is 120: 0 to 63 are kept, 64 to 99
        // are zero and 100 to 119 are the data.
        u32 kept = object->copy() ? (object->copy_size() < offset ? object->copy_size() : offset) : 0;
        if (kept)
            std::memcpy(copy, object->copy(), kept);
        std::memset(copy + kept, 0, end - kept);
        if (data)
            std::memcpy(copy + offset, data, size);
        D3D11_SUBRESOURCE_DATA initial{copy, 0, 0};
        if (FAILED(device->CreateBuffer(&desc, &initial, fresh.out())) || !fresh) {
            m_allocator.deallocate(copy);
            return;
        }
        // The new copy is adopted only after the buffer exists, so a refusal leaves the old copy
        // and the old buffer matching each other.
        object->adopt(copy, end);
    } else if (!make_grown(old, buffer_bytes(old), desc, offset, size, data, fresh)) {
        return;
    }
    retire(object->resource_holder());
    object->resource_holder().assign(fresh.detach());
    record.capacity = end;

    // The views cover every element the grown buffer holds.
    retire(record.view);
    // Both views refer to the replaced buffer, so they are retired even when no new ones can be
    // made below.
    retire(record.unordered_view);
    TypedBufferFormat format = typed_buffer_format(d.element_format);
    // Rounded down to whole elements: 100 bytes of a 12-byte format give 8. An unknown format has
    // 0 element bytes, and the test also avoids dividing by it.
    u32 elements = format.element_bytes ? end / format.element_bytes : 0;
    if (!elements)
        return;
    D3D11_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = format.format;
    view.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
    view.Buffer.FirstElement = 0;
    view.Buffer.NumElements = elements;
    device->CreateShaderResourceView(object->resource(), &view, record.view.out());
    if (d.uav) {
        D3D11_UNORDERED_ACCESS_VIEW_DESC uav{};
        uav.Format = format.format;
        uav.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
        uav.Buffer.FirstElement = 0;
        uav.Buffer.NumElements = elements;
        uav.Buffer.Flags = 0;
        device->CreateUnorderedAccessView(object->resource(), &uav, record.unordered_view.out());
    }
}

void D3DGeometryCreator::release_typed_buffer(RawBufferRecord &record)
{
    release_retired();
    if (record.buffer)
        m_allocator.make_delete(record.buffer);
    record.buffer = nullptr;
    // Capacity must return to 0 with the buffer, as updates choose between writing and growing by
    // it.
    record.capacity = 0;
    record.live = 0;
}

} // namespace ironfern
