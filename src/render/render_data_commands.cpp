/*
 * Packs commands of varying size one behind the other into blocks from one heap tag. Each recorder
 * asks write for room, which puts down the header and returns the payload area for the recorder to
 * fill. A null from write means the command is dropped. There is no destructor, so release must be
 * called to give the memory back.
 */
#include "render/render_data_commands.h"

#include "foundation/id_string.h"
#include "foundation/tagged_heap.h"

namespace ironfern {

namespace render_data_commands_detail {

// Copied bytewise because a data block of any size may precede, so a command need not start on a
// 4-byte boundary.
void put32(char *at, u32 value)
{
    std::memcpy(at, &value, 4);
}

} // namespace render_data_commands_detail

namespace rdcd = render_data_commands_detail;

RenderDataCommands::RenderDataCommands(TaggedHeap &heap)
{
    m_allocator = heap.acquire_allocator(heap.new_tag());
    m_blocks = m_allocator->make_new<Array<RenderDataBlock>>(*m_allocator);
    if (!m_blocks) {
        // Gives the tag back and leaves the block array null, which makes every later write drop
        // its command.
        release();
        return;
    }
    m_blocks->set_capacity(BLOCK_RECORDS);
    add_block(BLOCK_SIZE);
}

bool RenderDataCommands::add_block(u64 at_least)
{
    // Rounds up to whole blocks: 40000 bytes become 65536, while 32768 stay 32768.
    const u64 size = (at_least + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
    if (size > 0xffffffffull)
        return false;
    MemoryBlock block = m_allocator->allocate(size, 4);
    if (!block.pointer)
        return false;
    m_blocks->push_back({reinterpret_cast<u64>(block.pointer), u32(size), u32(size)});
    return true;
}

char *RenderDataCommands::write(u32 kind, u32 id, u32 payload_size)
{
    if (!m_blocks)
        return nullptr;
    // Added in 64 bits so that a payload size near the 32-bit limit cannot wrap to a small number.
    const u64 size = u64(payload_size) + RENDER_DATA_COMMAND_HEADER;
    if (size > 0xffffffffull)
        return nullptr;
    // A command never spans two blocks. The rest of the old block stays unused, and readers stop
    // at its capacity minus remaining.
    if (m_blocks->empty() || m_blocks->back().remaining < size)
        if (!add_block(size))
            return nullptr;
    RenderDataBlock &block = m_blocks->back();
    // The used bytes give the offset: after one create command (12 + 16 bytes) the next starts at
    // 28. This must be computed before remaining is lowered.
    char *at = reinterpret_cast<char *>(block.base) + (block.capacity - block.remaining);
    block.remaining -= u32(size);
    rdcd::put32(at, kind);
    rdcd::put32(at + 4, id);
    rdcd::put32(at + 8, u32(size));
    return at + RENDER_DATA_COMMAND_HEADER;
}

bool RenderDataCommands::create(u32 id, const void *type, u32 scene_graph_handle, u32 render_handle)
{
    char *at = write(RENDER_DATA_CREATE, id, 16);
    if (!at)
        return false;
    // Only the address travels, so the type must outlive the reading of the command.
    const u64 address = reinterpret_cast<u64>(type);
    std::memcpy(at, &address, 8);
    rdcd::put32(at + 8, scene_graph_handle);
    rdcd::put32(at + 12, render_handle);
    return true;
}

void RenderDataCommands::destroy(u32 id)
{
    write(RENDER_DATA_DESTROY, id, 0);
}

void RenderDataCommands::set_property(u32 id, u32 key, const PropertyValue &value)
{
    u32 extra = 0;
    if (value.type == PropertyType::String)
        extra = 8;
    else if (value.type == PropertyType::FloatArray)
        extra = value.floats ? value.count * 4 : 0;
    // A string takes 8 + 24 + 8 = 40 payload bytes, an array of three floats 8 + 24 + 12 = 44.
    char *at = write(RENDER_DATA_SET_VARIABLE, id, 8 + RENDER_DATA_VALUE_RECORD + extra);
    if (!at)
        return;
    // Clears the gaps and the value, so a type without a case below is sent as its type number and
    // zeros.
    std::memset(at, 0, 8 + RENDER_DATA_VALUE_RECORD);
    rdcd::put32(at, key);
    char *record = at + 8;
    char *tail = record + RENDER_DATA_VALUE_RECORD;
    rdcd::put32(record, u32(value.type));
    switch (value.type) {
    case PropertyType::Bool: rdcd::put32(record + 8, value.bits ? 1u : 0u); break;
    case PropertyType::Float: rdcd::put32(record + 8, value.bits); break;
    case PropertyType::String: {
        const u64 hash = IdString64(value.text).id;
        std::memcpy(tail, &hash, 8);
        // Points into the command's own block, so it holds until release frees the tag.
        const u64 address = reinterpret_cast<u64>(tail);
        std::memcpy(record + 8, &address, 8);
        rdcd::put32(record + 16, 1);
        break;
    }
    case PropertyType::FloatArray: {
        // A null or empty array copies nothing and is sent with count 0; its address must then not
        // be read.
        if (extra)
            std::memcpy(tail, value.floats, extra);
        const u64 address = reinterpret_cast<u64>(tail);
        std::memcpy(record + 8, &address, 8);
        rdcd::put32(record + 16, extra / 4);
        break;
    }
    default: break;
    }
}

void RenderDataCommands::set_data(u32 id, const void *block)
{
    if (!block)
        return;
    u32 size;
    std::memcpy(&size, block, 4);
    if (char *at = write(RENDER_DATA_SET_DATA, id, size))
        std::memcpy(at, block, size);
}

bool RenderDataCommands::has_data() const
{
    // The last block is enough to look at: write fills a block as soon as it adds one, so only the
    // constructor's first block can be empty.
    return m_blocks && !m_blocks->empty() && m_blocks->back().remaining != m_blocks->back().capacity;
}

void RenderDataCommands::release()
{
    if (!m_allocator)
        return;
    // Heap and tag are fetched first, as the allocator that knows them is given back below. Only
    // this object's pointers are cleared, so other copies of the value must not be used or
    // released afterwards.
    TaggedHeap &heap = m_allocator->owner();
    const u64 tag = m_allocator->tag();
    // The block array lives in the tag: it goes with it, never destroyed on its own.
    heap.free_tag(tag);
    heap.release_tag(tag);
    heap.release_allocator(m_allocator);
    m_allocator = nullptr;
    m_blocks = nullptr;
}

} // namespace ironfern
