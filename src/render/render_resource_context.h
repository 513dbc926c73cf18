// Records the creation, release and update of GPU resources as a chain of packets for the render device to execute
// on the renderer thread. Made and destroyed by the RenderDevice (new_resource_context / release_resource_context);
// it owns its packet tag's allocator object and the blocks of allocator(); descriptions stay the caller's.
// One thread fills a context at a time (no lock); handle indices come from the device's locked pool. Indices released
// here return to the pool only when the context is destroyed. A packet that cannot be allocated is logged and skipped.
#pragma once

#include "foundation/array.h"
#include "render/render_packet.h"
#include "render/texture_description.h"

namespace ironfern {

class RenderDevice;
class RenderHandlePool;
class TaggedHeapAllocator;

// Hands out blocks of a backing allocator and keeps a list of them, so whatever is still listed when the owner goes
// away is freed with it.
class BlockListAllocator : public Allocator {
public:
    explicit BlockListAllocator(Allocator &backing);
    ~BlockListAllocator() override;
    MemoryBlock allocate(u64 size, u32 alignment) override;
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override;
    u64 total_allocated() override;
    void collect_backing(Array<Allocator *> &out_backing) override;
    void free_all();
    u32 block_count() const { return m_blocks.size(); }

private:
    Allocator *m_backing;
    Array<void *> m_blocks;
};

// Packet kinds of a resource context; the odd ones up to 11 and 14, 16 release.
enum ResourcePacketKind : u32 {
    CREATE_VERTEX_BUFFER = 0,
    RELEASE_VERTEX_BUFFER = 1,
    CREATE_VERTEX_DESCRIPTION = 2,
    RELEASE_VERTEX_DESCRIPTION = 3,
    CREATE_INDEX_BUFFER = 4,
    RELEASE_INDEX_BUFFER = 5,
    CREATE_SHADER = 6,
    RELEASE_SHADER = 7,
    CREATE_RENDER_TARGET = 8,
    RELEASE_RENDER_TARGET = 9,
    CREATE_TEXTURE = 10,
    RELEASE_TEXTURE = 11,
    UPDATE_TEXTURE = 12,
    CREATE_RAW_BUFFER = 13,
    RELEASE_RAW_BUFFER = 14,
    CREATE_CONSTANT_BUFFER = 15,
    RELEASE_CONSTANT_BUFFER = 16,
};

// Handle types (top byte of a handle word).
enum RenderHandleType : u32 {
    HANDLE_TEXTURE = 0,
    HANDLE_RENDER_TARGET = 1,
    HANDLE_RELATIVE_RENDER_TARGET = 2,
    HANDLE_BACK_BUFFER = 3,
    HANDLE_CONSTANT_BUFFER = 4,
    HANDLE_VERTEX_BUFFER = 5,
    HANDLE_INDEX_BUFFER = 6,
    HANDLE_RAW_BUFFER = 7,
    HANDLE_NONE = 8,
    HANDLE_VERTEX_DESCRIPTION = 9,
    HANDLE_SHADER = 10,
};

// The fields of each description that the context reads; the rest of each record belongs to its owner and is
// copied by prefix size.
struct VertexBufferDescription {
    u32 handle;
    u32 fields[2];
    u32 count;
    u32 stride;
    u32 data_mode; // 0: data is an Array<char> *, 1: data is the bytes, other: none
    u64 data;
    u64 further;
};
static_assert(sizeof(VertexBufferDescription) == 40);

struct IndexBufferDescription {
    u32 handle;
    u32 fields[2];
    u32 count;
    u32 wide; // non-zero: 4-byte indices
    u32 data_mode;
    u64 data;
};
static_assert(sizeof(IndexBufferDescription) == 32);

// A raw (structured) buffer: element_format is a BufferElementFormat (8: unknown).
struct RawBufferDescription {
    u32 handle = HANDLE_RAW_BUFFER << 24 | 0xffffff;
    u32 size = 0;
    u32 element_format = 8;
    const void *data = nullptr; // null: no initial data
    u32 updatable = 1;
    bool uav = false;
};
static_assert(sizeof(RawBufferDescription) == 32);

struct ConstantBufferDescription {
    u32 handle;
    u32 fields[5]; // the size in bytes among them, the device's
};

inline constexpr u32 VERTEX_DESCRIPTION_SIZE = 328;

class RenderResourceContext {
public:
    RenderResourceContext(RenderHandlePool &pool, RenderDevice &device, Allocator &device_allocator);
    // Returns the indices of every recorded release to the pool and frees the blocks of allocator().
    ~RenderResourceContext();
    RenderResourceContext(const RenderResourceContext &) = delete;
    RenderResourceContext &operator=(const RenderResourceContext &) = delete;

    // Takes a handle for description (a record whose first u32 is its handle word) and records its creation. With
    // no index left in the pool nothing is recorded (error) and the handle keeps index 0xffffff.
    void allocate(void *description);
    // Records the release of the description's handle and leaves it with index 0xffffff; a description without an
    // index records nothing.
    void release(void *description);
    void update_texture(TextureDescription &texture, TextureDescription &update);

    Allocator &allocator() { return m_allocator; }
    void set_packet_allocator(TaggedHeapAllocator *allocator) { m_packet_allocator = allocator; }
    TaggedHeapAllocator *packet_allocator() const { return m_packet_allocator; }
    RenderPacket *first_packet() const { return m_first; }
    RenderDevice &device() const { return *m_device; }

private:
    char *record(u32 kind, u64 payload_size);
    void record_release(u32 kind, u32 handle);
    // A fresh index into handle's low 24 bits; false (logged, handle left without an index) when none is left.
    bool take_handle(u32 &handle);

    RenderHandlePool *m_pool;
    BlockListAllocator m_allocator;
    TaggedHeapAllocator *m_packet_allocator = nullptr;
    RenderPacket *m_first = nullptr;
    RenderPacket *m_cursor = nullptr;
    u32 m_chain = 1;
    RenderPacket *m_last = nullptr;
    RenderPacket *m_chain_first = nullptr;
    RenderDevice *m_device;
};

} // namespace ironfern
