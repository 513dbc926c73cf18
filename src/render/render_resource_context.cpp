/*
 * Turns requests to create, release and update resources into packets chained in recording order.
 * For a creation, an index is taken from the handle pool, written into the caller's description,
 * and the description is then copied into the packet, so the packet carries the new handle. A
 * release records the handle and strips the index from the description. Released indices stay out
 * of the pool until the destructor walks the chain. A packet allocator has to be set before
 * anything is recorded, because without one every packet fails and is logged.
 */
#include "render/render_resource_context.h"

#include "foundation/log.h"
#include "foundation/tagged_heap.h"
#include "render/render_device.h"
#include "render/render_handle_pool.h"
#include "render/render_resource.h"

#include <cstring>

namespace ironfern {

// The list of blocks lives in the backing allocator too, so that allocator must outlive this
// object.
BlockListAllocator::BlockListAllocator(Allocator &backing) : Allocator(nullptr), m_backing(&backing), m_blocks(backing)
{}

BlockListAllocator::~BlockListAllocator()
{
    free_all();
}

MemoryBlock BlockListAllocator::allocate(u64 size, u32 alignment)
{
    MemoryBlock block = m_backing->allocate(size, alignment);
    // A failed allocation is not listed, so free_all never hands a null pointer to the backing
    // allocator.
    if (block.pointer)
        m_blocks.push_back(block.pointer);
    return block;
}

u64 BlockListAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    // The block has to leave the list before it is freed, or free_all would free it a second time.
    // The search is linear and the later blocks move down one place. A pointer that is not listed
    // still goes on to the backing allocator.
    for (u32 i = 0; i < m_blocks.size(); ++i) {
        if (m_blocks[i] != pointer)
            continue;
        for (u32 j = i + 1; j < m_blocks.size(); ++j)
            m_blocks[j - 1] = m_blocks[j];
        m_blocks.pop_back();
        break;
    }
    return m_backing->deallocate(pointer);
}

u64 BlockListAllocator::allocated_size(void *pointer)
{
    return m_backing->allocated_size(pointer);
}
u64 BlockListAllocator::total_allocated()
{
    return m_backing->total_allocated();
}
void BlockListAllocator::collect_backing(Array<Allocator *> &out_backing)
{
    m_backing->collect_backing(out_backing);
}

void BlockListAllocator::free_all()
{
    for (void *block : m_blocks)
        m_backing->deallocate(block);
    // Emptying the list makes a repeated call do nothing. That happens whenever a context is
    // destroyed: its destructor calls free_all, and the destructor of the allocator member calls
    // it again.
    m_blocks.clear();
}

RenderResourceContext::RenderResourceContext(RenderHandlePool &pool, RenderDevice &device, Allocator &device_allocator)
    : m_pool(&pool), m_allocator(device_allocator), m_device(&device)
{}

static bool is_release_kind(u32 kind)
{
    // Up to RELEASE_TEXTURE (11) the odd kinds are releases. After that the pattern breaks: 13 and
    // 15 create, while 14 and 16 release, so those two are named one by one.
    return (kind <= RELEASE_TEXTURE && (kind & 1)) || kind == RELEASE_RAW_BUFFER || kind == RELEASE_CONSTANT_BUFFER;
}

RenderResourceContext::~RenderResourceContext()
{
    // Reads the packets themselves, so their memory must still be there when the context is
    // destroyed. Creations and updates are passed over: the index of a resource that was created
    // but not released here stays taken.
    for (RenderPacket *p = m_first; p; p = p->next) {
        if (!is_release_kind(p->kind))
            continue;
        u32 handle;
        std::memcpy(&handle, p->payload(), 4);
        m_pool->free_index(handle);
    }
    m_first = m_cursor = m_last = m_chain_first = nullptr;
    m_chain = 1;
    m_allocator.free_all();
}

char *RenderResourceContext::record(u32 kind, u64 payload_size)
{
    // The packet is linked only once it exists, so a failure leaves the chain as it was. The
    // payload comes back unfilled and the caller has to write it; on null the caller writes
    // nothing.
    RenderPacket *packet = allocate_render_packet(m_packet_allocator, kind, payload_size);
    if (!packet) {
        log_error("RenderDevice", format_message("could not record a resource packet of kind %u (%llu bytes)", kind,
                                                 static_cast<unsigned long long>(sizeof(RenderPacket) + payload_size)));
        return nullptr;
    }
    if (!m_first)
        m_first = packet;
    if (m_chain) {
        if (m_last)
            m_last->next = packet;
        m_last = packet;
    }
    if (!m_chain_first)
        m_chain_first = packet;
    return packet->payload();
}

void RenderResourceContext::record_release(u32 kind, u32 handle)
{
    if (char *payload = record(kind, 4))
        std::memcpy(payload, &handle, 4);
}

bool RenderResourceContext::take_handle(u32 &handle)
{
    // The pool is asked with the type from the top byte, and its answer replaces the whole handle
    // word on both paths. A description that is allocated again therefore loses its former index
    // even when the pool has none left.
    const u32 taken = m_pool->allocate_index(handle >> 24);
    if ((taken & RenderHandlePool::NO_INDEX) != RenderHandlePool::NO_INDEX) {
        handle = taken;
        return true;
    }
    // Index 0xffffff names no object: a creation under it would make an object nothing could name or release.
    log_error("RenderDevice", format_message("no render resource handle is left: a resource of handle type %u is not "
                                             "created",
                                             handle >> 24));
    handle = taken;
    return false;
}

// The bytes a vertex or index buffer starts with: mode 0 reads through an Array (never past what it holds), mode 1
// is the data itself, anything else is none. Whatever is not supplied stays zero.
static void copy_initial_data(char *to, u64 size, u32 mode, u64 reference)
{
    // Clearing first covers data that is too short: a 400-byte buffer filled from an Array of 300
    // bytes ends in 100 zero bytes. Mode 1 has no length to check, so its pointer must lead to at
    // least size readable bytes.
    std::memset(to, 0, size);
    if (mode == 0 && reference) {
        auto *array = reinterpret_cast<const Array<char> *>(reference);
        u64 held = array->size();
        if (array->data())
            std::memcpy(to, array->data(), size < held ? size : held);
    } else if (mode == 1 && reference) {
        std::memcpy(to, reinterpret_cast<const void *>(reference), size);
    }
}

void RenderResourceContext::allocate(void *description)
{
    // A reference into the description, so take_handle changes the record itself. Each case
    // therefore takes the handle before it copies the record, or the packet would carry the old
    // one.
    u32 &handle = *static_cast<u32 *>(description);
    u32 type = handle >> 24;
    switch (type) {
    case HANDLE_VERTEX_BUFFER: {
        auto &d = *static_cast<VertexBufferDescription *>(description);
        if (!take_handle(handle))
            return;
        // Widened before multiplying, so count times stride cannot wrap at 32 bits.
        u64 size = u64(d.count) * d.stride;
        // The payload is the 40-byte description, the data offset at 40, four zero bytes and the
        // data from 48 on, with the offset counted from the start of the payload. Three vertices
        // of 12 bytes give 36 bytes of data and an 84-byte payload.
        if (char *p = record(CREATE_VERTEX_BUFFER, 48 + size)) {
            std::memcpy(p, &d, 40);
            u32 offset = 48;
            std::memcpy(p + 40, &offset, 4);
            std::memset(p + 44, 0, 4);
            copy_initial_data(p + 48, size, d.data_mode, d.data);
        }
        return;
    }
    case HANDLE_INDEX_BUFFER: {
        auto &d = *static_cast<IndexBufferDescription *>(description);
        if (!take_handle(handle))
            return;
        // Six indices take 12 bytes when narrow and 24 when wide.
        u64 size = u64(d.count) * (d.wide ? 4 : 2);
        if (char *p = record(CREATE_INDEX_BUFFER, 40 + size)) {
            std::memcpy(p, &d, 32);
            u32 offset = 40;
            std::memcpy(p + 32, &offset, 4);
            std::memset(p + 36, 0, 4);
            copy_initial_data(p + 40, size, d.data_mode, d.data);
        }
        return;
    }
    case HANDLE_VERTEX_DESCRIPTION:
        if (!take_handle(handle))
            return;
        if (char *p = record(CREATE_VERTEX_DESCRIPTION, VERTEX_DESCRIPTION_SIZE))
            std::memcpy(p, description, VERTEX_DESCRIPTION_SIZE);
        return;
    case HANDLE_SHADER:
        if (!take_handle(handle))
            return;
        // Only the address of the description is recorded, not its contents, so the description
        // must stay alive and in place until the packet has been executed.
        if (char *p = record(CREATE_SHADER, 8))
            std::memcpy(p, &description, 8);
        return;
    case HANDLE_RENDER_TARGET:
    case HANDLE_RELATIVE_RENDER_TARGET: {
        auto &d = *static_cast<RenderResource *>(description);
        // Targets outside an alias map are registered with the device before an index is taken, so
        // a refused registration costs no index.
        if (d.alias_map == -1 && !m_device->register_render_target(&d, this))
            return;
        if (!take_handle(handle)) {
            // Undoes the registration above, so that no target stays registered without a handle.
            if (d.alias_map == -1)
                m_device->unregister_render_target(&d, this);
            return;
        }
        // The first 72 bytes end right after clear_color. A relative target needs all 96, because
        // the followed resource, the scales and the mip limit come after that.
        u32 prefix = type == HANDLE_RENDER_TARGET ? 72 : 96;
        if (char *p = record(CREATE_RENDER_TARGET, prefix))
            std::memcpy(p, &d, prefix);
        return;
    }
    case HANDLE_TEXTURE: {
        auto &d = *static_cast<TextureDescription *>(description);
        if (!take_handle(handle))
            return;
        u32 n = d.data.size();
        // What follows the 40-byte head is the list of data pointers, not the data: three pointers
        // give a 64-byte payload. The memory they point to must last until the packet has been
        // executed.
        if (char *p = record(CREATE_TEXTURE, 40 + u64(n) * 8)) {
            std::memcpy(p, &d, 32);
            u32 offset = 40;
            std::memcpy(p + 32, &n, 4);
            std::memcpy(p + 36, &offset, 4);
            if (n)
                std::memcpy(p + 40, d.data.data(), u64(n) * 8);
        }
        return;
    }
    case HANDLE_RAW_BUFFER: {
        auto &d = *static_cast<RawBufferDescription *>(description);
        if (!take_handle(handle))
            return;
        // Here the data itself is copied, so the caller may drop it after the call. It must hold
        // size bytes; null fills the buffer with zeros.
        if (char *p = record(CREATE_RAW_BUFFER, 40 + u64(d.size))) {
            std::memcpy(p, &d, 32);
            u32 offset = 40;
            std::memcpy(p + 32, &offset, 4);
            std::memset(p + 36, 0, 4);
            if (d.data)
                std::memcpy(p + 40, d.data, d.size);
            else
                std::memset(p + 40, 0, d.size);
        }
        return;
    }
    case HANDLE_CONSTANT_BUFFER:
        if (!take_handle(handle))
            return;
        if (char *p = record(CREATE_CONSTANT_BUFFER, 24))
            std::memcpy(p, description, 24);
        return;
    // Back buffers and HANDLE_NONE end here: no index is taken and nothing is recorded.
    default: return;
    }
}

void RenderResourceContext::release(void *description)
{
    u32 &handle = *static_cast<u32 *>(description);
    u32 type = handle >> 24;
    // A second release of one handle would free its index twice; only the registration can still be undone.
    bool has_index = (handle & RenderHandlePool::NO_INDEX) != RenderHandlePool::NO_INDEX;
    // Indexed by handle type. Both render target types share one release kind, and the slots of
    // back buffers (3) and HANDLE_NONE (8) hold 0xffffffff because they have none.
    static constexpr u32 RELEASE_KIND[11] = {
        RELEASE_TEXTURE,       RELEASE_RENDER_TARGET, RELEASE_RENDER_TARGET, 0xffffffff, RELEASE_CONSTANT_BUFFER,
        RELEASE_VERTEX_BUFFER, RELEASE_INDEX_BUFFER,  RELEASE_RAW_BUFFER,    0xffffffff, RELEASE_VERTEX_DESCRIPTION,
        RELEASE_SHADER};
    bool record_it = has_index && type < 11 && RELEASE_KIND[type] != 0xffffffff;
    if (type == HANDLE_RENDER_TARGET || type == HANDLE_RELATIVE_RENDER_TARGET) {
        auto &d = *static_cast<RenderResource *>(description);
        // Unregistering runs even for a target without an index. The release is recorded only if
        // the device accepts the unregistering and there is an index to give back.
        if (d.alias_map == -1)
            record_it = m_device->unregister_render_target(&d, this) && has_index;
    }
    if (record_it)
        record_release(RELEASE_KIND[type], handle);
    // Done last, since the packet needs the index. The type byte survives: 0x05000012 becomes
    // 0x05ffffff, so the description can be allocated again as the same type.
    handle |= RenderHandlePool::NO_INDEX;
}

void RenderResourceContext::update_texture(TextureDescription &texture, TextureDescription &update)
{
    if (texture.handle >> 24 != HANDLE_TEXTURE)
        return;
    u32 n = update.data.size();
    // Two 32-byte heads, first the texture and then the update, are followed by the pointer count
    // at 64, the offset at 68 and the pointers from 72 on. Two pointers give 88 bytes. The data
    // they point to is not copied.
    if (char *p = record(UPDATE_TEXTURE, 72 + u64(n) * 8)) {
        std::memcpy(p, &texture, 32);
        std::memcpy(p + 32, &update, 32);
        u32 offset = 72;
        std::memcpy(p + 64, &n, 4);
        std::memcpy(p + 68, &offset, 4);
        if (n)
            std::memcpy(p + 72, update.data.data(), u64(n) * 8);
    }
}

} // namespace ironfern
