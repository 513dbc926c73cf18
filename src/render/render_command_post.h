// How the main thread sends one command to the renderer thread: the command is built in scratch memory (header,
// then the payload) and pushed into the render interface's ring; when the ring is full the poster waits until the
// renderer thread has emptied it, then pushes again, as often as it takes. The caller is the ring's one poster.
// A command that could never be taken or never fit (larger than MAX_RENDER_COMMAND_SIZE, or than the ring's
// capacity - 8) is refused: logged under "RenderInterface" with its kind and size, false, nothing queued.
//
//     post_render_command(ring, RENDER_COMMAND_STOP, nullptr, 8);   // payload bytes not given are zero
#pragma once

#include "foundation/types.h"

namespace ironfern {

class RenderCommandRing;

// payload may be null: the command then carries payload_size zero bytes. True once the command is queued.
bool post_render_command(RenderCommandRing &ring, u32 kind, const void *payload, u32 payload_size);

} // namespace ironfern
