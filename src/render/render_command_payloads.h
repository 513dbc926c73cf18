// The payloads of the renderer's built-in commands (kinds 0 to 27), each the bytes that follow the 8-byte header
// (render_command.h). The poster builds one from a zeroed record and posts it; the renderer thread copies it out of
// the receive buffer with memcpy (commands sit at any byte) and executes it (RenderInterface::execute_command).
// Pointers a payload carries pass to the renderer thread with the command; the main thread no longer touches them.
// Plain data: any thread.
#pragma once

#include "foundation/types.h"

#include <cstddef>
#include <cstring>

namespace ironfern {

class Allocator;
class DynamicString;
class Event;
class FrameTag;
class RenderContext;
class RenderResourceContext;
class RenderWorld;
class RenderWorldProxy;
class RenderedWorld;
class ShaderVariableBlock;
class StateReflectionStream;
class Window;
struct ConstConfigValue;
struct RenderDeviceSettings;
struct RenderResource;

enum RenderCommandKind : u32 {
    RENDER_COMMAND_KIND_STOP = 0,
    RENDER_COMMAND_INITIALIZE_DEVICE = 1,
    RENDER_COMMAND_CREATE_SWAP_CHAIN = 2,
    RENDER_COMMAND_DESTROY_SWAP_CHAIN = 3,
    RENDER_COMMAND_WINDOW_RESIZED = 4,
    RENDER_COMMAND_ADD_WORLD = 5,
    RENDER_COMMAND_REMOVE_WORLD = 6,
    RENDER_COMMAND_RENDER_WORLD_VIEW = 7,
    RENDER_COMMAND_APPLY_WORLD_STATE = 8,
    RENDER_COMMAND_PRESENT = 9,
    RENDER_COMMAND_PLUGIN_RENDER_HOOK = 10,
    RENDER_COMMAND_FRAME_UPDATE = 11,
    RENDER_COMMAND_EXECUTE_RESOURCE_CONTEXTS = 12,
    RENDER_COMMAND_RELEASE_RESOURCE_CONTEXT = 13,
    RENDER_COMMAND_SIGNAL_FENCE = 14,
    RENDER_COMMAND_SET_RENDER_VARIABLE = 15,
    RENDER_COMMAND_READ_BACK = 16,
    RENDER_COMMAND_RUN_GLOBAL_GENERATOR = 17,
    RENDER_COMMAND_UPLOAD_RESOURCE = 18,
    RENDER_COMMAND_KIND_DEVICE_SHUTDOWN = 19,
    RENDER_COMMAND_DISPATCH_RENDER_CONTEXTS = 20,
    RENDER_COMMAND_RELEASE_RENDER_CONTEXTS = 21,
    RENDER_COMMAND_SET_FULLSCREEN = 22,
    RENDER_COMMAND_CHANGE_DISPLAY_MODE = 23,
    RENDER_COMMAND_RESIZE_WINDOW = 24,
    RENDER_COMMAND_UNUSED = 25,
    RENDER_COMMAND_SET_VSYNC = 26,
    RENDER_COMMAND_CALLBACK = 27,
};

// At most this many contexts travel in one execute, dispatch or release command.
inline constexpr u32 MAX_CONTEXTS_PER_COMMAND = 8;
inline constexpr u32 CALLBACK_DATA_SIZE = 256;

// Kinds 0 and 19: one word nobody reads.
struct UnreadWordPayload {
    void *unused;
};

struct InitializeDevicePayload {
    const RenderDeviceSettings *settings;
};

struct CreateSwapChainPayload {
    Window *window;
    u32 *result;
    u8 fullscreen;
};

struct DestroySwapChainPayload {
    Window *window;
    u32 index;
};

// Kinds 4 (window resized) and 24 (resize window).
struct WindowSizePayload {
    Window *window;
    u32 width;
    u32 height;
};

struct AddWorldPayload {
    RenderedWorld *world;
    RenderWorld *render_world;
};

struct RemoveWorldPayload {
    RenderWorld *render_world;
    RenderWorldProxy *proxy;
    u32 streaming_id;
};

struct RenderWorldViewPayload {
    RenderWorld *render_world;
    u32 camera;
    u32 viewport;
    u32 shading_environment;
    u32 swap_chain;
    f32 aspect_ratio;
    u64 physics_render_value;
    u32 streaming_id;
    ShaderVariableBlock *variables;
};

// The render-data command buffer travels as its bytes (it is trivially copyable and at most 16 bytes).
struct ApplyWorldStatePayload {
    RenderWorldProxy *proxy;
    RenderWorld *render_world;
    StateReflectionStream *stream;
    f32 time;
    f32 time_step;
    u8 render_flag;
    u8 frame_step;
    u32 streaming_id;
    alignas(8) u8 render_data_commands[16];
};

struct FrameUpdatePayload {
    f32 frame_time;
    u32 frame_number;
    FrameTag *old_main_tag;
    Allocator *old_device_allocator;
};

struct PresentPayload {
    u32 swap_chain;
};

struct PluginRenderHookPayload {
    u8 zero;
};

// Kinds 12, 13 (count 1, option 0), 20 and 21 (count 1): the pointers beyond count are not read.
struct ContextsPayload {
    void *contexts[MAX_CONTEXTS_PER_COMMAND];
    u32 count;
    u32 option;
};

struct SignalFencePayload {
    Event *event;
};

// Kind 15: the layout of RenderVariableCommand.
struct SetRenderVariablePayload {
    DynamicString *name;
    DynamicString *text;
    ConstConfigValue *value;
    u32 table;
};

struct ReadBackPayload {
    RenderResource *target;
    u16 mip_level;
    u16 array_slice;
    Allocator *allocator;
    void **result;
    u32 word;
};

struct RunGlobalGeneratorPayload {
    u32 name_id;
};

struct UploadResourcePayload {
    RenderResource *description;
    void *data;
};

struct SetFullscreenPayload {
    u8 fullscreen;
    u32 output;
    Window *window;
};

struct WindowPayload {
    Window *window;
};

struct SetVsyncPayload {
    u32 swap_chain;
    u8 vsync;
};

// Kind 27: function(object, data) when object is not null, else function(data).
using RenderCallbackWithObject = void (*)(void *object, void *data);
using RenderCallback = void (*)(void *data);
struct CallbackPayload {
    void *object;
    void *function;
    alignas(8) u8 data[CALLBACK_DATA_SIZE];
};

// The size field of each built-in kind (header included); 0 for kind 25, which nothing posts.
inline constexpr u32 BUILT_IN_RENDER_COMMAND_SIZES[28] = {16, 16, 32, 24, 24, 24, 32, 64, 64, 12, 9,  32, 80, 80,
                                                          16, 40, 48, 12, 24, 16, 80, 80, 24, 16, 24, 0,  16, 280};

static_assert(sizeof(UnreadWordPayload) + 8 == 16);
static_assert(sizeof(CreateSwapChainPayload) + 8 == 32);
static_assert(sizeof(DestroySwapChainPayload) + 8 == 24);
static_assert(sizeof(WindowSizePayload) + 8 == 24);
static_assert(sizeof(AddWorldPayload) + 8 == 24);
static_assert(sizeof(RemoveWorldPayload) + 8 == 32);
static_assert(sizeof(ContextsPayload) + 8 == 80);
static_assert(sizeof(RenderWorldViewPayload) + 8 == 64);
static_assert(offsetof(RenderWorldViewPayload, swap_chain) == 20);
static_assert(sizeof(ApplyWorldStatePayload) + 8 == 64);
static_assert(sizeof(FrameUpdatePayload) + 8 == 32);
static_assert(sizeof(SetRenderVariablePayload) + 8 == 40);
static_assert(sizeof(ReadBackPayload) + 8 == 48);
static_assert(sizeof(UploadResourcePayload) + 8 == 24);
static_assert(sizeof(SetFullscreenPayload) + 8 == 24);
static_assert(sizeof(SetVsyncPayload) + 8 == 16);
static_assert(sizeof(CallbackPayload) + 8 == 280);

// Copies the payload out of a command (header first) that may sit at any byte.
template <class T> T read_render_command_payload(const char *command)
{
    T payload;
    std::memcpy(&payload, command + 8, sizeof payload);
    return payload;
}

} // namespace ironfern
