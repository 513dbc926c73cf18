/*
 * Starts, runs and stops the thread that drains the render command ring. The loop executes each
 * command from the receive buffer before taking the next, which overwrites it, and works for the
 * thread pool while the ring is empty. Stopping goes through the ring as well, so commands posted
 * earlier run first.
 */
#include "render/renderer_thread.h"

#include "foundation/thread_context.h"
#include "foundation/thread_pool.h"
#include "os/thread.h"
#include "render/render_command.h"
#include "render/render_command_post.h"
#include "render/render_command_ring.h"

namespace ironfern {

void run_renderer_loop(RenderCommandRing &ring, char *receive_buffer, const u8 &stop_flag, ThreadPool &pool,
                       RenderCommandExecutor execute, void *context)
{
    assign_thread_index();
    // Tested between commands: the command that sets the flag still finishes, and the next is not
    // taken.
    while (stop_flag == 0) {
        if (ring.try_take(receive_buffer))
            execute(context, receive_buffer);
        else
            pool.run_until(ring.has_data_event());
    }
    ring.reset();
}

u32 start_renderer_thread(ThreadRegistry &registry, ThreadEntry entry, void *context)
{
    return registry.create_thread(RENDERER_THREAD_NAME, entry, context, THREAD_PRIORITY_NORMAL,
                                  RENDERER_THREAD_STACK_SIZE);
}

void stop_renderer_thread(RenderCommandRing &ring, ThreadRegistry &registry, u32 thread_id)
{
    if (thread_id == 0) {
        // No thread ever ran: nobody would take the stop command.
        ring.reset();
        return;
    }
    // The stop command carries one pointer word that nobody reads.
    post_render_command(ring, RENDER_COMMAND_STOP, nullptr, 8);
    ring.empty_event().wait();
    registry.join(thread_id);
}

} // namespace ironfern
