// The record every request to the renderer thread travels as: an 8-byte header {u32 kind, u32 size} followed by the
// payload, size counting the header too. Inside the command ring commands are packed at any byte, so a header is
// read and written only through these memcpy helpers, never through a cast pointer. Built-in kinds (0 to 27) are at
// most 280 bytes; kinds from 28 on belong to registered handlers and may have any size up to the receive buffer's
// 2056 bytes, the largest command that can be posted. Plain data: any thread.
#pragma once

#include "foundation/types.h"

#include <cstring>

namespace ironfern {

struct RenderCommandHeader {
    u32 kind;
    u32 size;
};
static_assert(sizeof(RenderCommandHeader) == 8, "the payload starts at byte 8");

inline constexpr u32 RENDER_COMMAND_HEADER_SIZE = 8;
// The renderer thread copies each command here before executing it; nothing larger can be taken out of the ring.
inline constexpr u32 RENDER_RECEIVE_BUFFER_SIZE = 2056;
inline constexpr u32 MAX_RENDER_COMMAND_SIZE = RENDER_RECEIVE_BUFFER_SIZE;
// The largest built-in command (the callback, kind 27).
inline constexpr u32 LARGEST_BUILT_IN_RENDER_COMMAND_SIZE = 280;

inline constexpr u32 RENDER_COMMAND_STOP = 0;
inline constexpr u32 RENDER_COMMAND_DEVICE_SHUTDOWN = 19;
inline constexpr u32 FIRST_REGISTERED_RENDER_COMMAND = 28;

inline RenderCommandHeader read_render_command_header(const void *command)
{
    RenderCommandHeader header;
    std::memcpy(&header, command, sizeof header);
    return header;
}

inline void write_render_command_header(void *command, RenderCommandHeader header)
{
    std::memcpy(command, &header, sizeof header);
}

} // namespace ironfern
