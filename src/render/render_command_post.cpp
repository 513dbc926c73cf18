#include "render/render_command_post.h"

#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "render/render_command.h"
#include "render/render_command_ring.h"

#include <cstring>

namespace ironfern {

bool post_render_command(RenderCommandRing &ring, u32 kind, const void *payload, u32 payload_size)
{
    const u64 size = u64(RENDER_COMMAND_HEADER_SIZE) + payload_size;
    const u64 ring_limit = ring.capacity() > RenderCommandRing::LINK_SIZE
                               ? ring.capacity() - RenderCommandRing::LINK_SIZE
                               : 0;
    const u64 limit = ring_limit < MAX_RENDER_COMMAND_SIZE ? ring_limit : MAX_RENDER_COMMAND_SIZE;
    if (size > limit) {
        log_error("RenderInterface",
                  format_message("Render command %u of %llu bytes was not posted: a command may have at most %llu "
                                 "bytes",
                                 kind, (unsigned long long)size, (unsigned long long)limit));
        return false;
    }

    // The inline buffer holds the largest command that passes the check above, so this never reaches the pool.
    TempAllocatorN<MAX_RENDER_COMMAND_SIZE> scratch;
    char *command = static_cast<char *>(scratch.allocate(size, 4).pointer);
    write_render_command_header(command, {kind, u32(size)});
    if (payload)
        std::memcpy(command + RENDER_COMMAND_HEADER_SIZE, payload, payload_size);
    else
        std::memset(command + RENDER_COMMAND_HEADER_SIZE, 0, payload_size);

    if (ring.try_push(command))
        return true;
    for (;;) {
        // Waiting for room would let a stream of small commands starve a large one; an empty ring has room for
        // any command that passed the check, once its positions start over.
        ring.empty_event().wait();
        if (ring.try_push(command))
            return true;
        ring.rewind_if_empty();
        if (ring.try_push(command))
            return true;
    }
}

} // namespace ironfern
