// Buffer descriptions built in one line for the geometry creator, the rings and the constant buffers, over the
// resource bench (a resource manager on either device). Going away it also checks that no buffer or view of a
// buffer outlived the manager.
#pragma once

#include "d3d_resource_bench.h"

#include "foundation/proxy_allocator.h"
#include "render/d3d11/d3d_context_executor.h"

#include <numeric>

namespace ironfern::test {

inline VertexBufferDescription vertex_description(u32 index, u32 mode, u32 count, u32 stride, u32 extra_bind = 0)
{
    VertexBufferDescription d{};
    d.handle = (HANDLE_VERTEX_BUFFER << 24) | index;
    d.fields[0] = mode;
    d.count = count;
    d.stride = stride;
    d.data_mode = 2;
    d.further = extra_bind;
    return d;
}

inline IndexBufferDescription index_description(u32 index, u32 mode, u32 count, u32 wide)
{
    IndexBufferDescription d{};
    d.handle = (HANDLE_INDEX_BUFFER << 24) | index;
    d.fields[0] = mode;
    d.count = count;
    d.wide = wide;
    d.data_mode = 2;
    return d;
}

inline RawBufferDescription raw_description(u32 index, u32 size, u32 format, u32 mode, bool uav = false)
{
    RawBufferDescription d{};
    d.handle = (HANDLE_RAW_BUFFER << 24) | index;
    d.size = size;
    d.element_format = format;
    d.updatable = mode;
    d.uav = uav;
    return d;
}

// The record of a constant-buffer creation packet: handle, three words, the size at byte 16, a word.
struct ConstantBufferPacket {
    u32 handle, words[3], size, last;
};
inline ConstantBufferPacket constant_description(u32 index, u32 size)
{
    return {(HANDLE_CONSTANT_BUFFER << 24) | index, {0, 0, 0}, size, 0};
}

// `count` bytes first, first + 1, ...
inline std::vector<u8> ramp(u32 count, u8 first)
{
    std::vector<u8> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

inline D3D11_BUFFER_DESC buffer_desc(ID3D11Resource *resource)
{
    D3D11_BUFFER_DESC d{};
    if (resource)
        static_cast<ID3D11Buffer *>(resource)->GetDesc(&d);
    return d;
}

class BufferBench : public ResourceBench {
public:
    explicit BufferBench(Allocator *device_allocator = nullptr) : ResourceBench(device_allocator) {}
    ~BufferBench()
    {
        manager.reset();
        for (CpuObjectKind kind : {CpuObjectKind::buffer, CpuObjectKind::unordered_access_view})
            EXPECT_EQ(counts(kind).live, 0u) << "a buffer outlived the manager";
    }
    std::vector<u8> bytes(ResourceObject *object)
    {
        EXPECT_TRUE(object && object->resource());
        return object && object->resource() ? read_resource(object->resource(), 0) : std::vector<u8>{};
    }
    u64 live_buffers() const { return counts(CpuObjectKind::buffer).live; }
};

// Device memory that several workers may take at once, as the engine's default allocator allows: growing a buffer
// or a ring on one worker makes a Direct3D buffer while others record.
struct SharedDeviceMemory {
    TestAllocator memory{"cpu device, shared"};
    ProxyAllocator shared{"cpu device, shared", memory, 1};
};

// A buffer bench whose device memory workers share.
struct SharedBufferBench : SharedDeviceMemory, BufferBench {
    SharedBufferBench() : BufferBench(&shared) {}
};

// An executor over the bench's manager, recording on the immediate context unless given another.
struct ExecutorFixture {
    explicit ExecutorFixture(ResourceBench &b, ID3D11DeviceContext *context = nullptr)
        : executor(b.device, *b.manager, b.memory)
    {
        executor.set_context(context ? context : b.device.immediate_context());
    }
    D3DContextExecutor executor;
};

} // namespace ironfern::test
