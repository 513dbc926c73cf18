// The frame's render-data commands of one world: the render-data component (through the world's RenderWorldProxy)
// creates, destroys and feeds data-defined renderables with them, and the render world applies them after the
// frame's state-reflection stream. Commands are bump-written into blocks of a tagged-heap tag of the buffer's own
// (32768 bytes, or a multiple of it for a command that needs more) and all freed at once by release. Each command:
// u32 kind, u32 render-data id, u32 size with these 12 bytes, then the payload:
//   0 create: u64 address of the renderable type, u32 scene-graph render handle (0xffffffff: none), u32 render
//     handle of the new renderable
//   1 destroy: nothing
//   2 set variable: u32 variable name, 4 bytes, a 24-byte value record {u32 type (0 none, 1 bool, 2 float,
//     3 string, 4 float array), 4 bytes, the value (up to 12 bytes) or {u64 address, u32 element count}}, then the
//     string's IdString64 or the array's elements, which the address points at
//   3 set data: a whole property set (its first u32 is its size)
// A buffer without a tagged heap (default-constructed) holds nothing and drops every command. The value is two
// pointers and travels to the renderer thread as its bytes. Written on the main thread, read (and released) by the
// renderer thread after the hand-off, or released unread on the main thread when the world is not drawn.
#pragma once

#include "foundation/array.h"
#include "scene/property_value.h"

#include <cstring>

namespace ironfern {

class TaggedHeap;
class TaggedHeapAllocator;

enum RenderDataCommandKind : u32 {
    RENDER_DATA_CREATE = 0,
    RENDER_DATA_DESTROY = 1,
    RENDER_DATA_SET_VARIABLE = 2,
    RENDER_DATA_SET_DATA = 3,
};

inline constexpr u32 RENDER_DATA_COMMAND_HEADER = 12;
inline constexpr u32 RENDER_DATA_VALUE_RECORD = 24;
inline constexpr u32 RENDER_DATA_NO_SCENE_GRAPH = 0xffffffffu;

struct RenderDataBlock {
    u64 base;
    u32 remaining;
    u32 capacity;
};

// One command as read back: its payload is size - 12 bytes.
struct RenderDataCommand {
    u32 kind;
    u32 id;
    u32 size;
    const char *payload;
};

class RenderDataCommands {
public:
    static constexpr u32 BLOCK_SIZE = 32768;
    static constexpr u32 BLOCK_RECORDS = 2046;

    RenderDataCommands() = default;
    // Takes a tag of the heap and its allocator, the block array and the first block.
    explicit RenderDataCommands(TaggedHeap &heap);

    // The payload of a new command of payload_size bytes, header written; null for a buffer without a heap (or when
    // the heap refuses a block).
    char *write(u32 kind, u32 id, u32 payload_size);
    // Kind 0; false when the buffer dropped it.
    bool create(u32 id, const void *type, u32 scene_graph_handle, u32 render_handle);
    // Kind 1.
    void destroy(u32 id);
    // Kind 2: the key, the value and what it points to (a text as its IdString64, a float array's elements).
    void set_property(u32 id, u32 key, const PropertyValue &value);
    // Kind 3: a copy of the whole block (its first u32 is its size in bytes, at least 16).
    void set_data(u32 id, const void *block);
    // Whether the last block holds commands.
    bool has_data() const;
    // Frees the tag's blocks at once and gives the tag and its allocator back; the buffer then holds nothing.
    void release();

    // Each command in writing order.
    template <class F> void for_each(F &&f) const
    {
        if (!m_blocks)
            return;
        for (const RenderDataBlock &block : *m_blocks) {
            const char *at = reinterpret_cast<const char *>(block.base);
            const char *end = at + (block.capacity - block.remaining);
            while (at + RENDER_DATA_COMMAND_HEADER <= end) {
                RenderDataCommand command;
                std::memcpy(&command, at, RENDER_DATA_COMMAND_HEADER);
                command.payload = at + RENDER_DATA_COMMAND_HEADER;
                if (command.size < RENDER_DATA_COMMAND_HEADER || command.size > u64(end - at))
                    break;
                f(static_cast<const RenderDataCommand &>(command));
                at += command.size;
            }
        }
    }

    u32 block_count() const { return m_blocks ? m_blocks->size() : 0; }
    const RenderDataBlock &block(u32 index) const { return (*m_blocks)[index]; }

private:
    bool add_block(u64 at_least);

    TaggedHeapAllocator *m_allocator = nullptr;
    Array<RenderDataBlock> *m_blocks = nullptr;
};

} // namespace ironfern
