// Makes, updates and releases the Direct3D buffers of vertex, index and typed (raw) buffer handles, into the
// records the resource manager keeps. Owned by the resource manager and allocating from it. Creation and release
// run on the renderer thread; updates may also come from deferred-context workers, and every use of the immediate
// context and of a record during an update is under the creator's one lock. Buffers and views that an update
// replaces are retired, not released: a worker must not destroy Direct3D objects while others record, so they go
// at the next creation or release, or when the dispatch calls release_retired(). A Direct3D refusal leaves the record's
// holder without a buffer (or keeps the buffer it had when a growth is refused) and writes no message; a size past
// 32 bits makes nothing. An update past a buffer's end grows it to that end, keeping the old contents.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"
#include "render/d3d11/buffer_record.h"
#include "render/render_resource_context.h"

namespace ironfern {

class D3DRenderDevice;

// Element bytes and DXGI format of a typed-buffer element format (0 "R32G32B32F" ... 7 "R16UINT"); {0, UNKNOWN}
// for any other value, whose buffers get no views.
struct TypedBufferFormat {
    u32 element_bytes;
    DXGI_FORMAT format;
};
TypedBufferFormat typed_buffer_format(u32 element_format);

// The update mode words of vertex and index buffer descriptions.
enum GeometryUpdateMode : u32 { GEOMETRY_STATIC = 0, GEOMETRY_UPDATABLE = 1, GEOMETRY_TRANSIENT = 2 };
// The update mode of a typed buffer that the CPU writes (dynamic usage); any other value means default usage.
inline constexpr u32 TYPED_BUFFER_CPU_WRITTEN = 2;

class D3DGeometryCreator {
public:
    D3DGeometryCreator(Allocator &manager, D3DRenderDevice &device);
    ~D3DGeometryCreator();
    D3DGeometryCreator(const D3DGeometryCreator &) = delete;
    D3DGeometryCreator &operator=(const D3DGeometryCreator &) = delete;

    // `data` is the initial contents (count x element bytes, or null) or, for a transient buffer, the CPU data that
    // draws will read. Whatever the record held before is destroyed.
    void create_vertex_buffer(BufferRecord &record, const VertexBufferDescription &d, const void *data);
    void create_index_buffer(BufferRecord &record, const IndexBufferDescription &d, const void *data);
    void create_typed_buffer(RawBufferRecord &record, const RawBufferDescription &d, const void *data);

    // Writes `size` bytes of `data` at byte `offset`; a transient buffer takes `data` as its CPU data instead (with
    // at most size / element bytes elements when a size is given).
    void update_vertex_buffer(BufferRecord &record, const VertexBufferDescription &d, u32 offset, u32 size,
                              const void *data);
    void update_index_buffer(BufferRecord &record, const IndexBufferDescription &d, u32 offset, u32 size,
                             const void *data);
    void update_typed_buffer(RawBufferRecord &record, const RawBufferDescription &d, u32 offset, u32 size,
                             const void *data);

    // A transient buffer has nothing to destroy. A typed buffer keeps its views until its slot is created again.
    void release_vertex_buffer(BufferRecord &record);
    void release_index_buffer(BufferRecord &record) { release_vertex_buffer(record); }
    void release_typed_buffer(RawBufferRecord &record);

    // Releases what updates replaced; on the renderer thread, once no worker records.
    void release_retired();
    u32 retired_count() const { return m_retired.size(); }

    ProxyAllocator &allocator() { return m_allocator; }

private:
    void create_buffer(BufferRecord &record, u32 mode, u32 format, u32 count, u32 element_bytes, u32 bind,
                       const void *data);
    void update_buffer(BufferRecord &record, u32 mode, u32 format, u32 count, u32 element_bytes, u32 bind, u32 offset,
                       u32 size, const void *data);
    void write_typed(RawBufferRecord &record, const RawBufferDescription &d, u32 offset, u32 size, const void *data);
    void grow_typed(RawBufferRecord &record, const RawBufferDescription &d, u32 end, u32 offset, u32 size,
                    const void *data);
    // A new DEFAULT buffer of `end` bytes holding the old buffer's bytes below `offset` and `data` from there on.
    bool make_grown(ID3D11Resource *old, u32 old_bytes, const D3D11_BUFFER_DESC &desc, u32 offset, u32 size,
                    const void *data, OwnedInterface<ID3D11Buffer> &out);

    // Hands an owned interface to the retired list; the holder keeps nothing.
    template <class T> void retire(OwnedInterface<T> &holder);

    ProxyAllocator m_allocator;
    D3DRenderDevice *m_device;
    CriticalSection m_immediate_lock{4000};
    Array<IUnknown *> m_retired; // under m_immediate_lock
};

} // namespace ironfern
