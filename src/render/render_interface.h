// The main thread's door to rendering. With rendering on it owns a device (made by the factory its setup names, the
// Direct3D device living in a layer above this one), the command ring, the receive buffer and the "renderer" thread
// that executes the posted commands (execute_command); without rendering (or without a device factory, a thread
// registry or a thread pool) it owns a NullRenderDevice, no ring and no thread, and posting operations do nothing.
// Everything it owns comes from its own locked "RenderInterface" proxy allocator. Operations run on the main thread;
// execute_command and the renderer-side fields belong to the renderer thread. The Application owns it.
// It keeps the registered worlds and hands their frame state to the renderer, owns the render fences, the per-frame
// memory of both threads and the frame-stacking queries, builds RenderSettings for a configuration load and applies
// render-variable sets. Failures: an unknown command kind is logged and skipped; bad setting values are skipped with
// a warning; an unregistered world or oversized callback data is refused with a message.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"
#include "render/caller_wait_time.h"
#include "render/display_adapter_info.h"
#include "render/layer_config_set.h"
#include "render/render_command_payloads.h"
#include "render/render_config_loader.h"
#include "render/render_device_settings.h"
#include "render/render_resource_set.h"
#include "render/render_window_functions.h"
#include "render/renderer_user_settings.h"
#include "render/resource_generator_set.h"

#include <atomic>

namespace ironfern {

class Allocator;
class ConfigValue;
class Event;
class FrameTag;
class JobManager;
class RenderCommandRing;
class RenderContext;
class RenderDevice;
class RenderInterface;
class RenderResourceContext;
class RenderWorld;
class RenderWorldProxy;
class ResourceManager;
class ResourceStreamingManager;
class ShaderLibraryLoader;
class ShaderManager;
class StaticAllocator;
class TaggedHeap;
class TaggedHeapAllocator;
class TextureStreamer;
class ThreadPool;
class ThreadRegistry;
class Window;
class ViewportTemplate;
class RenderVariable;
class RenderedWorld;
class RenderCamera;
struct RenderResource;
struct RenderVariableCommand;

// Makes the device of a render interface with rendering on, from the interface's allocator (freed through it with
// the device's virtual destructor); null refuses, and rendering stays off.
using RenderDeviceFactory = RenderDevice *(*)(Allocator &allocator, JobManager *job_manager, void *user_data);
// A registered command (kind 28 and up): user data, kind, the payload's address (unaligned).
using RenderCommandHandler = void (*)(void *user_data, u32 kind, const void *payload);

struct RenderInterfaceSetup {
    bool rendering = false;
    ThreadRegistry *thread_registry = nullptr;
    ThreadPool *thread_pool = nullptr;
    JobManager *job_manager = nullptr;
    ResourceManager *resource_manager = nullptr;
    // Read for "win32" -> "streaming_buffer_size" and "streaming_texture_pool_size" (MB).
    ConstConfigValue settings_root;
    RenderDeviceFactory create_device = nullptr;
    void *device_user_data = nullptr;
    // The device's whole-texture write (command 18); null: uploads are dropped with a warning.
    void (*upload_texture)(RenderDevice &device, const RenderResource &target, void *data) = nullptr;
    // The windows' focus and handler lists; the device layer's adapter list (none: no adapters listed).
    RenderWindowFunctions window_functions;
    DisplayAdapterEnumerator enumerate_display_adapters = nullptr;
    // Render configuration loading: the application's user settings (null: an empty tree each time), its package
    // loading for extensions and the window layer's operations for the display settings.
    ConfigValue *user_settings = nullptr;
    RenderPackageFunctions packages;
    RendererWindowFunctions display_functions;
    // Pumps one window's messages (the application's Window::update); a fence wait calls it every millisecond for
    // each window with a swap chain. Null: fence waits do not pump.
    void (*update_window)(Window *window) = nullptr;
    // The command ring's size in bytes; tests shrink it to reach a full ring.
    u32 ring_capacity = 0x40000;
};

struct RenderableType {
    u32 name;
    void *resource;
};

struct ViewportTemplateEntry {
    u32 name;
    ViewportTemplate *viewport_template;
};

struct HandleOverride {
    u32 replacement;
    u32 saved;
};

// The 28 bytes that follow a render resource's handle word.
struct RenderTargetDescription {
    u32 format;
    u32 image_type;
    u32 further;
    u32 width;
    u32 height;
    u32 layers;
    u32 mip_levels;
};
static_assert(sizeof(RenderTargetDescription) == 28, "the bytes after the handle word");

struct SwapChainTarget {
    u32 swap_chain;
    RenderResource *description;
    RenderTargetDescription target;
};

// Shared by the handlers registered with every window that has a swap chain. Changed only atomically: the renderer
// thread resets both and counts destroyed chains, the main thread counts and consumes display changes.
struct WindowEventRecord {
    RenderInterface *render_interface = nullptr;
    std::atomic<i32> pending_display_changes{0};
    std::atomic<i32> waiting{0};
};

struct WorldRecord {
    RenderedWorld *world;
    RenderWorld *render_world;
    RenderWorldProxy *proxy;
    u8 render_flag;
    u32 streaming_id;
};

struct RenderWorldPair {
    RenderWorld *render_world;
    RenderWorldProxy *proxy;
};

struct FrameAllocatorEntry {
    u32 frame_number;
    StaticAllocator *allocator;
};

struct PendingDeviceTag {
    u64 tag;
    u32 gpu_fence;
    u8 done;
};

struct CommandHandlerEntry {
    RenderCommandHandler function;
    void *user_data;
};

// The streaming sizes in bytes: N MB from the setting (default when missing or not an integer), clamped to
// 0..MAX_STREAMING_MB with a warning naming the setting.
inline constexpr i64 MAX_STREAMING_MB = 4096;
u64 streaming_size_setting(ConstConfigValue settings_root, const char *key, i32 default_mb);

class RenderInterface {
public:
    static constexpr u32 TAGGED_HEAP_THREADS = 128;
    static constexpr u32 TAGGED_HEAP_UNIT = 0x20000;
    static constexpr u64 GLOBAL_GENERATOR_BASE_KEY = 0x400000000000ull;

    // Rendering off unless a device factory can be given (see RenderInterfaceSetup).
    explicit RenderInterface(bool rendering_enabled);
    explicit RenderInterface(const RenderInterfaceSetup &setup);
    ~RenderInterface();
    RenderInterface(const RenderInterface &) = delete;
    RenderInterface &operator=(const RenderInterface &) = delete;

    // Rendering on: command 1 with the record, then a fence wait, so the record may live on the caller's stack.
    void initialize_device(const RenderDeviceSettings &settings);
    void create_device(const RenderDeviceSettings &settings) { initialize_device(settings); }
    bool has_device() const { return m_device != nullptr; }
    bool rendering_enabled() const { return m_rendering_enabled; }
    // The device commands run on: the real one, or the null device without rendering.
    RenderDevice &active_device();
    u32 renderer_thread_id() const { return m_renderer_thread_id; }

    // Contexts. Without rendering new_render_context answers null (no packet memory to hand out), and the release,
    // flush and dispatch operations post nothing.
    RenderContext *new_render_context();
    void release_render_context(RenderContext *context);
    void dispatch_render_context(RenderContext *context, u32 option);
    // More than MAX_CONTEXTS_PER_COMMAND go out in several commands.
    void dispatch_render_contexts(u32 count, RenderContext **contexts, u32 option);
    RenderResourceContext *new_resource_context();
    void dispatch_resource_contexts(u32 count, RenderResourceContext **contexts, u32 option);
    void execute_resource_context(RenderResourceContext *context);
    void release_resource_context(RenderResourceContext *context);
    void flush_resource_context(RenderResourceContext *context);
    void flush_renderer();
    // Command 17: the global generator of that name runs on the renderer thread.
    void run_global_generator(const char *name);

    // Under the command-handler lock: the kind of function (28 + its position), appended with user_data when new.
    u32 register_command_handler(RenderCommandHandler function, void *user_data);
    // After a fence wait: the word takes replacement and keeps its old value for restore_handle.
    u32 override_handle(u32 *handle_word, u32 replacement);
    // After a fence wait: the first override whose replacement the word holds is undone; otherwise nothing.
    void restore_handle(u32 *handle_word);
    // Members {"resource": "name"} take the renderable resource of that name; others are skipped with a warning.
    void add_renderable_types(ConstConfigValue types);
    // Binary search by exact name id: the first of equal ids; null when absent.
    const RenderableType *find_renderable_type(u32 name_id) const;
    const Array<RenderableType> &renderable_types() const { return m_renderable_types; }
    u64 streaming_buffer_size() const { return m_streaming_buffer_size; }
    u64 streaming_texture_pool_size() const { return m_streaming_texture_pool_size; }
    RenderResourceSet &global_resources() { return m_global_resources; }
    LayerConfigSet &layer_configs() { return m_layer_configs; }
    ResourceGeneratorSet &resource_generators() { return m_resource_generators; }
    TaggedHeap *tagged_heap() { return m_tagged_heap; }
    ResourceManager *resource_manager() const { return m_resource_manager; }
    Allocator *main_frame_allocator();

    // Renderer thread: one command (header first) out of the receive buffer.
    void execute_command(const char *command);
    // Posts one command when rendering is on; false (nothing posted) otherwise.
    bool post(u32 kind, const void *payload, u32 payload_size);
    // Locked; what commands carry is allocated here and freed by whoever executes them.
    ProxyAllocator &allocator() { return m_allocator; }

    // Rebuilds RenderSettings for a load of the render configuration: the configuration's "render_settings", then
    // each extension's "append" -> "render_settings", then the settings' "win32" -> "render_settings", then the
    // user settings' "render_settings" (member created nil when absent); last the user settings'
    // "texture_settings" fill the texture mip-drop table. Overrides of other kinds are skipped with a warning
    // naming the setting; names the configuration does not declare are ignored. Main thread, renderer idle.
    void build_render_settings(ConstConfigValue config_root, const ConstConfigValue *extension_roots,
                               u32 extension_count, ConstConfigValue settings_root, ConfigValue &user_settings);
    // Command 15 on the renderer thread: sets the named variable of the selected table from the command's text or
    // stored value, logs an error for an unknown name, and frees the command's payload in every case.
    void apply_render_variable(RenderVariableCommand &command);

    // Command 15 with copies of name and text (or of the 16-byte view, whose blob must outlive the command);
    // table nonzero: RenderSettings, zero: RenderCaps. Without rendering it is applied at once.
    void set_render_variable_text(u32 table, const char *name, const char *text);
    void set_render_variable(u32 table, const char *name, const ConstConfigValue &value);
    // After a fence wait: the variable of that name in the selected table, or null.
    RenderVariable *render_variable(u32 table, const char *name);

    // Render configuration loading and the renderer display settings.
    static constexpr u32 RENDER_CONFIG_NAME_CAPACITY = 256;
    // The compatibility string: the configuration's name, or its "compatible_with". A name longer than the capacity
    // is cut (and logged under "RenderInterface").
    void set_render_config_name(const char *name);
    const char *render_config_name() const { return m_render_config_name; }
    // Mode 0 at the first load, 3 to apply it again (capabilities, pass flags and viewports kept). A name other
    // than the settings' choice is refused with an error; a configuration the resource manager cannot give is
    // logged and loaded as an empty one. Main thread; waits for the renderer between its steps.
    void load_render_config(u64 name, u32 mode);
    // Releases what the loads built: global resources, generators, viewports, extension packages. The extension
    // registry stays (it lives as long as the render interface). Loads nothing again.
    void unload_render_config();
    void load_shader_pass_flags(ConstConfigValue root);
    void load_global_resources(ConstConfigValue root, RenderResourceContext *releasing,
                               RenderResourceContext *creating);
    void load_shader_libraries(ConstConfigValue root, u32 mode);
    void unload_shader_libraries(ConstConfigValue root);
    void load_viewports(ConstConfigValue root);
    void run_lookup_tables(ConstConfigValue root);
    void add_debug_layer_config();
    // Each member of the object is parsed into a ViewportTemplate filed under its name id (unsorted).
    void add_viewport_templates(ConstConfigValue viewports);
    void destroy_viewport_templates();
    // Exact name id, binary search; null when absent.
    ViewportTemplate *find_viewport_template(u32 name_id) const;
    const Array<ViewportTemplateEntry> &viewport_templates() const { return m_viewport_templates; }
    bool render_config_loaded() const { return m_render_config_loaded; }
    // The loaded configuration's root: an empty object before the first load and after the unload.
    ConstConfigValue render_config_root() const;
    const Array<ConstConfigValue> &extension_roots() const { return m_extension_roots; }
    u32 extension_package_count() const { return m_extension_packages.size(); }
    // Writes every renderer key and every render setting the configuration's root declares that the user settings
    // lack (absent or nil). Also step 4 of build_render_settings.
    void complete_user_settings(ConfigValue &user_settings);
    void complete_user_settings(ConfigValue &user_settings, ConstConfigValue settings_root,
                                ConstConfigValue config_root);
    // Applies the display keys to the first window and its swap chain, then loads the configuration again
    // (mode 3). Without a display output of the chosen index nothing changes after the first waits.
    void apply_renderer_settings(u32 swap_chain, ConfigValue &user_settings);

    // Fences and the frame flow.
    //
    // Fences: off, insert_fence answers 0 and wait_fence returns; on, each fence is an event in the lowest free slot,
    // signalled by command 14, and wait_fence pumps the windows every millisecond until it is set, then empties the
    // slot (its event is kept for a later fence).
    i32 insert_fence();
    void wait_fence(i32 slot);
    void wait_for_fence(i32 slot) { wait_fence(slot); }
    void finish() { wait_fence(insert_fence()); }
    u32 fence_slot_count();
    // The per-frame calls, in the application's order: render_world per world, plugin_render_hook, the game's views
    // (render_world with mid-frame 1, render_world_view), present per swap chain, render_all_worlds (0),
    // frame_update, then a fence. A world whose record is empty and stamped this frame, with no render-data
    // commands, costs no command 8. An unregistered world is refused with a warning.
    RenderWorldPair create_render_world(bool enabled);
    void register_world(RenderedWorld *world, RenderWorld *render_world);
    void unregister_world(RenderedWorld *world);
    RenderWorld *find_render_world(RenderedWorld *world);
    void render_world(RenderedWorld *world, f32 time, f32 time_step, u32 mid_frame);
    // The records are copied under the world lock and posted outside it: a post waiting for a full ring must not
    // hold the lock the renderer's command 11 needs.
    void render_all_worlds(u32 mid_frame);
    void render_world_view(RenderedWorld *world, u32 camera, u32 viewport, u32 shading_environment, u32 swap_chain);
    // Posts a command that has every registered world's render materials bind their shaders again (after shader
    // libraries were reloaded); nothing without a renderer, where no world holds render-side objects.
    void refresh_world_materials();
    void plugin_render_hook();
    void post_plugin_render_hook() { plugin_render_hook(); }
    // Posts command 9 only when a view was rendered into the swap chain this frame.
    void present(i32 swap_chain);
    // Count + 1 frame-stacking slots (0xffffffff: none), at most MAX_FRAME_STACKING (more is clamped, with a
    // warning). Waits for the renderer first, so the slots never change under a present.
    void set_max_frame_stacking(u32 count);
    u32 frame_stacking_slots() const { return m_frame_stacking_slots; }
    // Whether the renderer thread times its world views for the two counters below (they stay 0 otherwise), so
    // runs without a frame report pay nothing for it. Main thread, before frames run.
    void measure_world_views(bool on) { m_measure_world_views.store(on, std::memory_order_relaxed); }
    // Counter ticks (os/clock.h) the renderer thread has spent rendering world views so far: culling, the kernel,
    // recording and the device's translation of the recorded contexts (on the Vulkan device, Vulkan commands), not
    // the device's execution. Wall time: it includes the renderer thread's time preempted or waiting. Any thread.
    u64 render_world_ticks() const { return m_render_world_ticks.load(std::memory_order_relaxed); }
    // The same views' CPU time on the renderer thread, in nanoseconds. Any thread.
    u64 render_world_cpu_nanoseconds() const { return m_render_world_cpu_ns.load(std::memory_order_relaxed); }
    // Whether the main thread's waits in fences and display changes are timed into caller_waits (it stays zero
    // otherwise). Main thread.
    void measure_caller_waits(bool on) { m_measure_caller_waits = on; }
    // The main thread's time so far in fence waits (finish among them) and apply_renderer_settings. Main thread.
    const CallerWaitTime &caller_waits() const { return m_caller_waits; }
    void frame_update(f32 frame_time);
    // Main thread: the StaticAllocator of that frame, made on first request. Renderer thread: the oldest entry is
    // destroyed when it has that frame number.
    StaticAllocator *frame_allocator(u32 frame_number);
    void release_frame_allocator(u32 frame_number);
    u32 frame_allocator_count();
    // Command 27: function(data copy) on the renderer thread; run_world_callback passes (render world, data copy).
    // More than CALLBACK_DATA_SIZE bytes is refused with an error; an unregistered world with a warning.
    bool run_callback(RenderCallback function, const void *data, u32 size);
    bool run_world_callback(RenderCallbackWithObject function, RenderedWorld *world, const void *data, u32 size);
    // The application's aspect ratio setting (-1: none), carried by command 7.
    void set_aspect_ratio(f32 ratio) { m_aspect_ratio = ratio; }
    // The camera of the present pass: made on first use, kept until the process ends.
    static const RenderCamera &present_camera();
    // Renderer thread: at most this many immediate-streaming rounds in a row in which no load moved, each after a
    // millisecond's wait for the file queue.
    static constexpr u32 MAX_STREAMING_ROUNDS_WITHOUT_PROGRESS = 64;
    static constexpr u32 MAX_FRAME_STACKING = 16;
    // Renderer-thread state, read by tests after a fence.
    u32 pending_device_tags() const { return m_pending_device_tag_count; }
    bool immediate_streaming() const { return m_immediate_streaming != 0; }
    void set_immediate_streaming(bool on);
    u32 frame_number() const { return m_frame_number; }
    u32 world_count();
    // Calls seen, for the application's frame checks.
    u32 fences_posted() const { return m_fences_posted; }
    u32 fences_waited() const { return m_fences_waited; }
    u32 plugin_render_hooks() const { return m_plugin_render_hooks; }
    u32 worlds_registered() const { return m_worlds_registered; }
    u32 worlds_released() const { return m_worlds_released; }
    u32 world_renders() const { return m_world_renders; }

    // The shader manager the render configuration's modifiers bind with: none without a device.
    ShaderManager *shader_manager() const { return m_shader_manager; }
    // With a device and a resource manager: the loader of the configuration's shader library groups; else null.
    ShaderLibraryLoader *shader_library_loader() const { return m_shader_library_loader; }
    // The render layer index of "default" in the shader manager, -1 while no shader uses that layer.
    i32 default_layer_index() const;
    // Texture streaming: with rendering on, the render interface makes its own manager and streamer from the
    // streaming sizes; without, there is none. Tests may install another manager (the caller keeps ownership).
    ResourceStreamingManager *resource_streaming_manager() const { return m_resource_streaming_manager; }
    void set_resource_streaming_manager(ResourceStreamingManager *manager) { m_resource_streaming_manager = manager; }
    // The installed manager's streamer, or null.
    TextureStreamer *texture_streamer() const;


private:
    void construct(const RenderInterfaceSetup &setup);
    static void renderer_main(void *context);
    static void execute_command_of(void *context, const char *command);
    void post_contexts(u32 kind, u32 count, void *const *contexts, u32 option);
    void registered_command(u32 kind, const char *command);
    void post_render_variable(RenderVariableCommand &command);

    ProxyAllocator m_allocator;
    RenderDevice *m_null_device = nullptr;
    u8 m_immediate_streaming = 0;
    RenderDevice *m_device = nullptr;
    CriticalSection m_lock{4000};
    Array<RenderableType> m_renderable_types{m_allocator};
    JobManager *m_job_manager = nullptr;
    ResourceManager *m_resource_manager = nullptr;
    ThreadRegistry *m_thread_registry = nullptr;
    ThreadPool *m_thread_pool = nullptr;
    TaggedHeap *m_tagged_heap = nullptr;
    // The main thread's frame memory: the state-reflection messages of the current frame.
    FrameTag *m_main_frame_tag = nullptr;
    TaggedHeapAllocator *m_device_frame_allocator = nullptr;
    RenderCommandRing *m_ring = nullptr;
    char *m_receive_buffer = nullptr;
    bool m_rendering_enabled;
    u8 m_stop = 0;
    CriticalSection m_world_lock{4000};
    RenderResourceSet m_global_resources{m_allocator};
    LayerConfigSet m_layer_configs{m_allocator};
    ResourceGeneratorSet m_resource_generators{m_allocator};
    u32 m_renderer_thread_id = 0;
    CriticalSection m_command_handler_lock{4000};
    Array<CommandHandlerEntry> m_command_handlers{m_allocator};
    Array<HandleOverride> m_handle_overrides{m_allocator};
    u64 m_streaming_buffer_size = 0;
    u64 m_streaming_texture_pool_size = 0;
    bool m_extension_registry = false;
    // Made right after the renderer thread (or the null device); goes after everything that binds shaders.
    ShaderManager *m_shader_manager = nullptr;
    ShaderLibraryLoader *m_shader_library_loader = nullptr;
    void (*m_upload_texture)(RenderDevice &, const RenderResource &, void *) = nullptr;
    // Fences and the frame flow.
    bool hand_over(const WorldRecord &record, f32 time, f32 time_step, u32 mid_frame);
    void apply_world_state_command(const char *command);
    void remove_world_command(const char *command);
    void render_world_view_command(const char *command);
    void present_command(const char *command);
    void frame_update_command(const char *command);
    void run_present_pass(u32 swap_chain);
    void stream_frame(f32 frame_time);
    Array<WorldRecord> m_worlds{m_allocator};
    Array<Event *> m_fence_slots{m_allocator};
    Array<Event *> m_free_fence_events{m_allocator};
    CriticalSection m_fence_lock{4000};
    Array<void *> m_frame_queries{m_allocator};
    u32 m_frame_query_position = 0;
    u32 m_frame_stacking_slots = 0;
    ProxyAllocator m_frame_allocator{"FrameAllocator", m_allocator, 1};
    CriticalSection m_frame_allocator_lock{4000};
    Array<FrameAllocatorEntry> m_frame_allocators{m_allocator};
    u32 m_frame_allocators_head = 0;
    u32 m_frame_allocators_count = 0;
    Array<PendingDeviceTag> m_pending_device_tags{m_allocator};
    u32 m_pending_device_tags_head = 0;
    u32 m_pending_device_tag_count = 0;
    void (*m_update_window)(Window *) = nullptr;
    f32 m_aspect_ratio = -1.0f;
    u32 m_frame_number = 0;
    u32 m_fences_posted = 0;
    u32 m_fences_waited = 0;
    u32 m_plugin_render_hooks = 0;
    u32 m_worlds_registered = 0;
    u32 m_worlds_released = 0;
    u32 m_world_renders = 0;
    ResourceStreamingManager *m_resource_streaming_manager = nullptr;
    // The pair this render interface made for itself.
    ResourceStreamingManager *m_own_streaming_manager = nullptr;
    TextureStreamer *m_own_texture_streamer = nullptr;

    // Windows and swap chains.
public:
    // Rendering off: 0, and no window is kept. Otherwise the window is listed and its chain made on the renderer
    // thread before this returns: the chain's index, its rendered flag 0, or -1 (the window not kept) when the
    // device refuses it. A full-screen chain's window takes the keyboard focus first.
    i32 create_swap_chain(Window *window, bool fullscreen);
    // Rendering on: command 3, then a fence wait. Either way the window leaves the list, the others keeping order.
    void destroy_swap_chain(Window *window, i32 index);
    // The chain's back-buffer size, a width of 0 read as 1280 and a height of 0 as 720; 1280 x 720 without
    // rendering or without windows. Inline for chain 0, whose size scripts read for every point they project: it
    // comes from a copy of its record that the renderer keeps whenever it rewrites the records (a resize among
    // them), so no lock is taken.
    void window_resolution(u32 index, u32 &out_width, u32 &out_height)
    {
        if (!m_rendering_enabled || m_windows.empty()) {
            out_width = 1280;
            out_height = 720;
            return;
        }
        if (index != 0)
            return listed_window_resolution(index, out_width, out_height);
        const u64 size = m_first_chain_size.load(std::memory_order_acquire);
        out_width = u32(size) ? u32(size) : 1280;
        out_height = u32(size >> 32) ? u32(size >> 32) : 720;
    }
    // Enumerated on the first request that finds any adapter, then kept; empty without rendering.
    const DisplayAdapterList &display_adapters();
    void set_fullscreen(Window *window, bool fullscreen, u32 output);
    void resize_window(Window *window, u32 width, u32 height);
    void set_vsync(u32 index, bool vsync);
    void change_display_mode(Window *window);
    // A relative target or back buffer named with a chain (index's low 24 bits not all ones): that chain's record of
    // it, or {37, 0, ...} when it has none; anything else: the description's own.
    RenderTargetDescription swap_chain_target(const RenderResource &description, u32 index);
    // One display change the engine caused itself: the resize message it brings must not make the main thread wait.
    void count_display_change() { m_window_events.pending_display_changes.fetch_add(1); }
    WindowEventRecord &window_events() { return m_window_events; }
    const Array<Window *> &windows() const { return m_windows; }
    // Per swap-chain index: a world view was rendered into it this frame.
    Array<u8> &rendered_flags() { return m_rendered_flags; }
    // Read after a fence wait: the renderer thread changes them.
    const Array<SwapChainTarget> &swap_chain_targets() const { return m_swap_chain_targets; }

private:
    static void resize_handler(void *record, Window *window, i32 x, i32 y, i32 width, i32 height);
    static void display_mode_key_handler(void *record, Window *window);
    void create_swap_chain_command(const char *command);
    void destroy_swap_chain_command(const char *command);
    void window_resized_command(const char *command);
    void add_swap_chain_targets(i32 index);
    void remove_swap_chain_targets(i32 index);
    // The size as the records tell it, for every chain (the lock taken).
    void listed_window_resolution(u32 index, u32 &out_width, u32 &out_height);
    // Copies chain 0's back-buffer record into m_first_chain_size; the lock held.
    void keep_first_chain_size();
    // Before the device goes: no window keeps a handler that points here.
    void release_windows();

    RenderWindowFunctions m_window_functions;
    DisplayAdapterEnumerator m_enumerate_display_adapters = nullptr;
    Array<Window *> m_windows{m_allocator};
    Array<u8> m_rendered_flags{m_allocator};
    DisplayAdapterList m_display_adapters{m_allocator};
    Array<SwapChainTarget> m_swap_chain_targets{m_allocator};
    // Over the target records: the resize handler may leave the renderer rewriting them while the main thread reads.
    CriticalSection m_swap_chain_target_lock{4000};
    // Chain 0's back-buffer record as window_resolution would find it among the records, width | height << 32 (0:
    // none); rewritten with the records, under their lock.
    std::atomic<u64> m_first_chain_size{0};
    WindowEventRecord m_window_events;

    // Render configuration loading and the renderer display settings.
    struct ExtensionPackage {
        u64 name;
        void *package;
    };
    ConstConfigValue m_settings_root;
    ConfigValue *m_user_settings = nullptr;
    RenderPackageFunctions m_package_functions;
    RendererWindowFunctions m_display_functions;
    const void *m_render_config_data = nullptr;
    u64 m_render_config_id = 0;
    Array<ConstConfigValue> m_extension_roots{m_allocator};
    Array<ExtensionPackage> m_extension_packages{m_allocator};
    Array<ViewportTemplateEntry> m_viewport_templates{m_allocator};
    char m_render_config_name[RENDER_CONFIG_NAME_CAPACITY] = {};
    bool m_render_config_loaded = false;
    std::atomic<bool> m_measure_world_views{false};
    std::atomic<u64> m_render_world_ticks{0};
    std::atomic<u64> m_render_world_cpu_ns{0};
    bool m_measure_caller_waits = false;
    CallerWaitTime m_caller_waits;
};

} // namespace ironfern
