// The geometry half of a render job as drawing code prepares it: draw counts and the list of geometry handles. A
// render context copies the record (as many bytes as its size field says) into a render-job packet and fills the
// three fields after size; the device reads the same layout back. Records belong to their drawing code and are
// reused from frame to frame: clear_handles keeps the room, append_handle grows the block when the room is spent
// (the caller takes the returned pointer in place of its own), remove_handle closes the gap it leaves.
// Plain data, one thread at a time.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
struct ShaderTemplate;

enum PrimitiveType : u32 { PRIMITIVE_TRIANGLE_LIST = 0, PRIMITIVE_LINE_LIST = 1 };

// The 88-byte header; the u32 geometry handles follow at handle_offset (88), with free room up to size.
struct DrawRecord {
    static constexpr u32 HEADER_SIZE = 88;
    // Where create and append_handle place a record: a header with a few handles then takes two cache lines, never
    // three, which the recorder's copy of every drawn record feels.
    static constexpr u64 BLOCK_ALIGNMENT = 64;

    u32 primitive_type;
    u32 base_vertex; // first vertex of draws without an index buffer
    u32 primitive_count; // 0: nothing is drawn (a compute job)
    u32 first_index;
    u32 vertex_count;
    u32 instance_count;
    u32 winding; // non-zero: the rasterizer variant with FrontCounterClockwise false
    u32 thread_groups[3];
    u8 compute; // 1: the job runs on the compute queue
    u8 unread_bytes[3];
    u32 unread_word;
    // Jobs of one mergeable pass with equal batch keys may be drawn as one instanced job; the device compares it only.
    i64 batch_key;
    u32 handle_count;
    u32 handle_offset;
    u32 size; // bytes of the whole record, handles and free room included
    // Written by the recorder in its copy.
    u32 constants_offset; // from the start of the job; 0: the template's own data
    u32 shader_handle;
    ShaderTemplate *shader_template;

    // Header plus count handles from allocator, zeroed; the template's first 28 bytes (primitive type to instance
    // count) and the handles are copied, handle count, offset and size set. Freed with allocator.deallocate.
    static DrawRecord *create(Allocator &allocator, const DrawRecord &header_template, const u32 *handles, u32 count);
    // record with handle after its others. When the room is spent, a new block from allocator holds the header, the
    // handles and room for one more; record is freed through allocator and the new block returned.
    static DrawRecord *append_handle(Allocator &allocator, DrawRecord *record, u32 handle);
    // Count 0; the room stays for later appends.
    void clear_handles() { handle_count = 0; }
    // Removes the first occurrence of handle, keeping the others' order; false when the record does not hold it.
    bool remove_handle(u32 handle);

    u32 *handles() { return reinterpret_cast<u32 *>(reinterpret_cast<char *>(this) + handle_offset); }
    const u32 *handles() const
    {
        return reinterpret_cast<const u32 *>(reinterpret_cast<const char *>(this) + handle_offset);
    }
};

static_assert(sizeof(DrawRecord) == DrawRecord::HEADER_SIZE);
static_assert(offsetof(DrawRecord, compute) == 40 && offsetof(DrawRecord, batch_key) == 48);
static_assert(offsetof(DrawRecord, handle_count) == 56);
static_assert(offsetof(DrawRecord, constants_offset) == 68 && offsetof(DrawRecord, shader_template) == 80);

} // namespace ironfern
