/*
 * Sets up and tears down the renderer and turns calls from other threads into commands on a ring
 * that the renderer thread reads. Construction chooses between a real device, with its ring,
 * thread and texture streaming, and a null device, for which post drops each command. Contexts
 * come straight from the device on the calling thread, while their execution, dispatch and release
 * travel through post_contexts. Where the renderer must have caught up, as before a handle is
 * swapped or objects are destroyed, the code inserts a fence and waits for it.
 */
#include "render/render_interface.h"

#include "foundation/allocator.h"
#include "foundation/event.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/static_allocator.h"
#include "foundation/tagged_heap.h"
#include "render/extension_factory_registry.h"
#include "render/frame_tag.h"
#include "render/null_render_device.h"
#include "render/render_command.h"
#include "render/render_command_payloads.h"
#include "render/render_command_post.h"
#include "render/render_command_ring.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/resource_streaming_manager.h"
#include "render/renderer_thread.h"
#include "render/shader_library_loader.h"
#include "render/shader_manager.h"
#include "render/texture_resource.h"
#include "render/renderable_type.h"
#include "render/texture_streamer.h"
#include "render/vr_mask_modifier.h"
#include "resource/resource_manager.h"

#include <algorithm>
#include <cstring>

namespace ironfern {

namespace {

// The hooks take void pointers so that the resource manager can call them without knowing these
// types. user_data must be the RenderInterface given to set_render_callbacks, or the casts are
// invalid.
void *hook_new_resource_context(void *user_data)
{
    return static_cast<RenderInterface *>(user_data)->new_resource_context();
}

void hook_execute_resource_context(void *user_data, void *context)
{
    static_cast<RenderInterface *>(user_data)->execute_resource_context(static_cast<RenderResourceContext *>(context));
}

void hook_release_resource_context(void *user_data, void *context)
{
    static_cast<RenderInterface *>(user_data)->release_resource_context(static_cast<RenderResourceContext *>(context));
}

void hook_flush_renderer(void *user_data) { static_cast<RenderInterface *>(user_data)->flush_renderer(); }

RenderResourceContext *shader_acquire_context(void *user_data)
{
    return static_cast<RenderInterface *>(user_data)->new_resource_context();
}

// Unlike the resource manager's release hook, this one executes the context before releasing it,
// so the work recorded by the shader manager reaches the device.
void shader_release_context(void *user_data, RenderResourceContext *context)
{
    static_cast<RenderInterface *>(user_data)->flush_resource_context(context);
}

constexpr u64 MB = u64(1) << 20;

// user_data is the resource manager given to the streamer, which may be null when the set-up had
// none; the answer is then null too.
AsyncFile *open_texture_stream_range(void *user_data, u64 resource_name, u32 offset, u32 size, Allocator &allocator)
{
    auto *resources = static_cast<ResourceManager *>(user_data);
    return resources ? resources->open_stream_range(TEXTURE_RESOURCE_TYPE, resource_name, offset, size, allocator)
                     : nullptr;
}

} // namespace

TextureStreamer *RenderInterface::texture_streamer() const
{
    return m_resource_streaming_manager ? m_resource_streaming_manager->texture_streamer() : nullptr;
}

// Answers a size in bytes from a setting in megabytes. A value that is not an integer takes the
// default without a warning, while one out of range is clamped with a warning: 16 gives 16 *
// 1048576 = 16777216 bytes, and -5 gives 0. Working in i64 keeps the range check and the product
// from overflowing 32 bits.
u64 streaming_size_setting(ConstConfigValue settings_root, const char *key, i32 default_mb)
{
    ConstConfigValue value = settings_root.member("win32").member(key);
    i64 mb = value.blob_type() == ConfigBlobType::Integer ? i64(value.int_value(default_mb)) : default_mb;
    if (mb < 0 || mb > MAX_STREAMING_MB) {
        i64 clamped = mb < 0 ? 0 : MAX_STREAMING_MB;
        log_warning("RenderInterface", format_message("Setting `win32.%s` of %lld MB is out of 0..%lld; using %lld",
                                                      key, (long long)mb, (long long)MAX_STREAMING_MB,
                                                      (long long)clamped));
        mb = clamped;
    }
    return u64(mb) * MB;
}

// m_rendering_enabled starts false in both constructors, and construct raises it only once a
// device has really been made.
RenderInterface::RenderInterface(bool rendering_enabled)
    : m_allocator("RenderInterface", *default_allocator(), 1), m_rendering_enabled(false)
{
    RenderInterfaceSetup setup;
    setup.rendering = rendering_enabled;
    construct(setup);
}

RenderInterface::RenderInterface(const RenderInterfaceSetup &setup)
    : m_allocator("RenderInterface", *default_allocator(), 1), m_rendering_enabled(false)
{
    construct(setup);
}

// The order matters: the tagged heap comes before the device that borrows it, the ring and receive
// buffer before the thread that reads them, and the thread before the shader manager, which is
// given its id. Rendering can still be switched off here after being asked for, so later steps go
// by the local flag and not by the setup's.
void RenderInterface::construct(const RenderInterfaceSetup &setup)
{
    m_job_manager = setup.job_manager;
    m_resource_manager = setup.resource_manager;
    m_thread_registry = setup.thread_registry;
    m_thread_pool = setup.thread_pool;
    m_upload_texture = setup.upload_texture;
    m_window_functions = setup.window_functions;
    m_enumerate_display_adapters = setup.enumerate_display_adapters;
    m_window_events.render_interface = this;
    m_settings_root = setup.settings_root;
    m_user_settings = setup.user_settings;
    m_package_functions = setup.packages;
    m_display_functions = setup.display_functions;
    m_update_window = setup.update_window;
    // Rendering needs a device to make and a thread to run commands on; without either the run goes on without.
    bool rendering = setup.rendering && setup.create_device && setup.thread_registry && setup.thread_pool;
    if (setup.rendering && !rendering)
        log_warning("RenderInterface", "No render device can be made here; rendering is off");

    m_tagged_heap = m_allocator.make_new<TaggedHeap>(m_allocator, TAGGED_HEAP_THREADS, TAGGED_HEAP_UNIT);
    m_main_frame_tag = FrameTag::create(*m_tagged_heap, m_allocator);

    if (rendering) {
        // The factory may answer null. Construction then goes on along the branch without
        // rendering, so a failed device costs only a warning.
        m_device = setup.create_device(m_allocator, m_job_manager, setup.device_user_data);
        if (!m_device) {
            log_warning("RenderInterface", "The render device could not be made; rendering is off");
            rendering = false;
        }
    }
    m_rendering_enabled = rendering;

    if (rendering) {
        // The device gets its heap and its own tagged frame allocator before the renderer thread
        // starts, so no command can run on a half-prepared device. That tag is separate from the
        // main frame's and is freed on its own in the destructor.
        m_device->set_tagged_heap(m_tagged_heap);
        m_device_frame_allocator = m_tagged_heap->acquire_allocator(m_tagged_heap->new_tag());
        m_device->set_frame_packet_allocator(m_device_frame_allocator);
        m_receive_buffer = static_cast<char *>(m_allocator.allocate(RENDER_RECEIVE_BUFFER_SIZE, 4).pointer);
        m_ring = m_allocator.make_new<RenderCommandRing>(m_allocator, setup.ring_capacity,
                                                         RenderCommandRing::RENDER_INTERFACE_NAME);
        // run_renderer_loop uses the ring and the receive buffer from its start, so both must
        // exist by now.
        m_renderer_thread_id = start_renderer_thread(*m_thread_registry, renderer_main, this);
        if (m_resource_manager)
            m_resource_manager->set_render_callbacks(this, hook_new_resource_context, hook_execute_resource_context,
                                                     hook_release_resource_context, hook_flush_renderer);
        create_extension_registry(m_allocator);
        // Remembered so that the destructor destroys the registry only when this object created
        // it.
        m_extension_registry = true;
        register_vr_mask();
        m_streaming_buffer_size = streaming_size_setting(setup.settings_root, "streaming_buffer_size", 16);
        m_streaming_texture_pool_size = streaming_size_setting(setup.settings_root, "streaming_texture_pool_size", 512);
        // The streamer is made first because the streaming manager is given a pointer to it; the
        // destructor deletes the two in the opposite order.
        m_own_texture_streamer = m_allocator.make_new<TextureStreamer>(m_allocator, this, m_streaming_buffer_size,
                                                                       open_texture_stream_range, m_resource_manager);
        m_own_streaming_manager = m_allocator.make_new<ResourceStreamingManager>(
            m_allocator, this, m_own_texture_streamer, m_streaming_texture_pool_size);
        m_resource_streaming_manager = m_own_streaming_manager;
    } else {
        // The hooks are installed without rendering too: new contexts then come from the null
        // device, and the posts that execute or release them are dropped.
        if (m_resource_manager)
            m_resource_manager->set_render_callbacks(this, hook_new_resource_context, hook_execute_resource_context,
                                                     hook_release_resource_context, hook_flush_renderer);
        m_null_device = m_allocator.make_new<NullRenderDevice>();
        m_null_device->set_tagged_heap(m_tagged_heap);
    }
    m_shader_manager = m_allocator.make_new<ShaderManager>(m_allocator, m_renderer_thread_id);
    ShaderResourceCallbacks callbacks;
    callbacks.user_data = this;
    callbacks.acquire_context = shader_acquire_context;
    callbacks.release_context = shader_release_context;
    callbacks.flush = hook_flush_renderer;
    m_shader_manager->set_callbacks(callbacks);
    // Groups are loaded only for a device to build their templates on, from the resources that hold them.
    if (m_device && m_resource_manager)
        m_shader_library_loader =
            m_allocator.make_new<ShaderLibraryLoader>(m_allocator, *m_resource_manager, *m_shader_manager);
}

// Tears down in dependency order: first the users of the renderer thread, then the thread, then
// the objects that hold GPU resources, then the device, and last the heap and the fence events. A
// new member that touches the device or posts commands has to be released before the matching
// step.
RenderInterface::~RenderInterface()
{
    release_windows();
    // Nothing posts to the renderer once it stops; the device's shutdown frees the templates' GPU objects.
    m_shader_manager->set_callbacks({});
    if (m_rendering_enabled) {
        // Frame queries belong to the device: they go before it shuts down, with the renderer idle.
        finish();
        for (void *query : m_frame_queries)
            if (query)
                m_device->wait_frame_query(query);
        m_frame_queries.clear();
        post(RENDER_COMMAND_KIND_DEVICE_SHUTDOWN, nullptr, sizeof(UnreadWordPayload));
        // The pending tags below may be freed only after the renderer has run the shutdown
        // command, which this wait makes sure of.
        wait_for_fence(insert_fence());
        // The pending tags form a ring: with 4 slots, head 3 and count 2, the loop frees slot 3,
        // then wraps to slot 0.
        while (m_pending_device_tag_count) {
            const u64 tag = m_pending_device_tags[m_pending_device_tags_head].tag;
            m_tagged_heap->free_tag(tag);
            m_tagged_heap->release_tag(tag);
            m_pending_device_tags_head = (m_pending_device_tags_head + 1) % m_pending_device_tags.size();
            --m_pending_device_tag_count;
        }
        // The hooks post into the ring, so they are taken back before the thread that empties it
        // stops.
        if (m_resource_manager)
            m_resource_manager->set_render_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
        stop_renderer_thread(*m_ring, *m_thread_registry, m_renderer_thread_id);
    } else if (m_resource_manager) {
        m_resource_manager->set_render_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // The renderer is stopped: nothing streams any more, and every context that read staging has executed.
    if (m_resource_streaming_manager == m_own_streaming_manager)
        m_resource_streaming_manager = nullptr;
    m_allocator.make_delete(m_own_streaming_manager);
    m_allocator.make_delete(m_own_texture_streamer);
    m_own_streaming_manager = nullptr;
    m_own_texture_streamer = nullptr;

    // Worlds left registered go with the render interface (the renderer is stopped: nothing else holds them).
    for (const WorldRecord &record : m_worlds) {
        m_allocator.make_delete(record.render_world);
        m_allocator.make_delete(record.proxy);
    }
    m_worlds.clear();

    // The render-side things that hold GPU resources go while the device still exists.
    destroy_viewport_templates();
    m_layer_configs.clear();
    m_resource_generators.clear({});
    m_global_resources.clear();
    // The loader was built with a reference to the shader manager, so it goes first.
    m_allocator.make_delete(m_shader_library_loader);
    m_shader_library_loader = nullptr;
    m_allocator.make_delete(m_shader_manager);
    m_shader_manager = nullptr;

    // The frame's own reference; the records that held the tag went with their worlds.
    m_main_frame_tag->release();
    m_main_frame_tag = nullptr;
    if (m_device_frame_allocator) {
        // The device lets go of the allocator before its memory is freed.
        m_device->set_frame_packet_allocator(nullptr);
        // Read now, because the allocator is handed back to the heap before the block ends.
        u64 device_tag = m_device_frame_allocator->tag();
        m_tagged_heap->free_tag(device_tag);
        m_tagged_heap->release_tag(device_tag);
        m_tagged_heap->release_allocator(m_device_frame_allocator);
    }
    if (m_rendering_enabled) {
        m_allocator.deallocate(m_receive_buffer);
        m_allocator.make_delete(m_ring);
        m_allocator.make_delete(m_device);
        m_device = nullptr;
    } else {
        m_allocator.make_delete(m_null_device);
        m_null_device = nullptr;
    }
    // Goes after the device and the main frame tag, both of which use it.
    m_allocator.make_delete(m_tagged_heap);
    // A fence slot may be empty, while the free list is taken to hold only real events.
    for (Event *event : m_fence_slots)
        if (event)
            m_allocator.make_delete(event);
    m_fence_slots.clear();
    for (Event *event : m_free_fence_events)
        m_allocator.make_delete(event);
    m_free_fence_events.clear();
    // Only the live part of this ring is visited: with 4 slots, head 3 and count 2, that is slots
    // 3 and 0.
    for (u32 i = 0; i < m_frame_allocators_count; ++i)
        m_frame_allocator.make_delete(
            m_frame_allocators[(m_frame_allocators_head + i) % m_frame_allocators.size()].allocator);
    m_frame_allocators_count = 0;
    if (m_extension_registry)
        destroy_extension_registry();
}

// Once construct has returned, exactly one of the two devices exists, so the reference is valid
// with or without rendering.
RenderDevice &RenderInterface::active_device() { return m_device ? *m_device : *m_null_device; }

Allocator *RenderInterface::main_frame_allocator() { return m_main_frame_tag->allocator(); }

// Entry point of the renderer thread. It is static, so the interface arrives as context, which is
// passed on for execute_command_of to cast back for each command.
void RenderInterface::renderer_main(void *context)
{
    RenderInterface &self = *static_cast<RenderInterface *>(context);
    run_renderer_loop(*self.m_ring, self.m_receive_buffer, self.m_stop, *self.m_thread_pool, execute_command_of,
                      context);
}

void RenderInterface::execute_command_of(void *context, const char *command)
{
    static_cast<RenderInterface *>(context)->execute_command(command);
}

// Without rendering there is no ring, so the command is dropped and the answer is false. That lets
// callers such as run_global_generator post without a check of their own.
bool RenderInterface::post(u32 kind, const void *payload, u32 payload_size)
{
    if (!m_ring)
        return false;
    return post_render_command(*m_ring, kind, payload, payload_size);
}

void RenderInterface::initialize_device(const RenderDeviceSettings &settings)
{
    if (!m_rendering_enabled)
        return;
    // The payload carries only the address of the caller's settings. The wait below keeps them
    // alive until the renderer has read them.
    InitializeDevicePayload payload{&settings};
    post(RENDER_COMMAND_INITIALIZE_DEVICE, &payload, sizeof payload);
    wait_for_fence(insert_fence());
}

RenderContext *RenderInterface::new_render_context()
{
    // Without rendering there is no packet memory to hand out.
    return m_device ? m_device->new_render_context() : nullptr;
}

// Splits the list into commands of at most MAX_CONTEXTS_PER_COMMAND, posted in list order: one
// context more than that makes a full command and a second with a count of 1. A count of 0 posts
// nothing. Only the pointers are copied, so each context must live until the renderer has handled
// its command, while the caller's array is free again on return.
void RenderInterface::post_contexts(u32 kind, u32 count, void *const *contexts, u32 option)
{
    if (!m_rendering_enabled)
        return;
    for (u32 first = 0; first < count; first += MAX_CONTEXTS_PER_COMMAND) {
        ContextsPayload payload{};
        payload.count = std::min(count - first, MAX_CONTEXTS_PER_COMMAND);
        payload.option = option;
        std::memcpy(payload.contexts, contexts + first, payload.count * sizeof(void *));
        post(kind, &payload, sizeof payload);
    }
}

void RenderInterface::release_render_context(RenderContext *context)
{
    // A local serves as an array of one, because post_contexts copies the pointer into the payload
    // before returning.
    void *one = context;
    post_contexts(RENDER_COMMAND_RELEASE_RENDER_CONTEXTS, 1, &one, 0);
}

void RenderInterface::dispatch_render_context(RenderContext *context, u32 option)
{
    void *one = context;
    post_contexts(RENDER_COMMAND_DISPATCH_RENDER_CONTEXTS, 1, &one, option);
}

void RenderInterface::dispatch_render_contexts(u32 count, RenderContext **contexts, u32 option)
{
    post_contexts(RENDER_COMMAND_DISPATCH_RENDER_CONTEXTS, count, reinterpret_cast<void *const *>(contexts), option);
}

// Asks the device directly on the calling thread, with no command and no wait, and falls back to
// the null device when rendering is off.
RenderResourceContext *RenderInterface::new_resource_context() { return active_device().new_resource_context(); }

void RenderInterface::dispatch_resource_contexts(u32 count, RenderResourceContext **contexts, u32 option)
{
    post_contexts(RENDER_COMMAND_EXECUTE_RESOURCE_CONTEXTS, count, reinterpret_cast<void *const *>(contexts),
                  option);
}

void RenderInterface::execute_resource_context(RenderResourceContext *context)
{
    void *one = context;
    post_contexts(RENDER_COMMAND_EXECUTE_RESOURCE_CONTEXTS, 1, &one, 0);
}

void RenderInterface::release_resource_context(RenderResourceContext *context)
{
    // Without rendering no context was handed out and there is no ring to post into.
    void *one = context;
    post_contexts(RENDER_COMMAND_RELEASE_RESOURCE_CONTEXT, 1, &one, 0);
}

// Both commands go through the same ring, execution first, so the context is not released before
// it has run. The call doesn't wait, and the caller must not use the context afterwards.
void RenderInterface::flush_resource_context(RenderResourceContext *context)
{
    execute_resource_context(context);
    release_resource_context(context);
}

// The fence is queued behind the commands already posted, so the wait ends once the renderer has
// passed them.
void RenderInterface::flush_renderer() { wait_for_fence(insert_fence()); }

void RenderInterface::run_global_generator(const char *name)
{
    // Only the hashed name travels, so the caller's string need not outlive the call.
    RunGlobalGeneratorPayload payload{IdString32(name).id};
    post(RENDER_COMMAND_RUN_GLOBAL_GENERATOR, &payload, sizeof payload);
}

// Answers the command kind to post for this handler: its place in the array plus
// FIRST_REGISTERED_RENDER_COMMAND, so the third handler gets that constant plus 2. Registering a
// function again answers its first kind and keeps its first user_data. Since kinds are positions,
// entries must not be reordered or removed.
u32 RenderInterface::register_command_handler(RenderCommandHandler function, void *user_data)
{
    ScopedCriticalSection guard(m_command_handler_lock);
    for (u32 i = 0; i < m_command_handlers.size(); ++i)
        if (m_command_handlers[i].function == function)
            return FIRST_REGISTERED_RENDER_COMMAND + i;
    m_command_handlers.push_back({function, user_data});
    return FIRST_REGISTERED_RENDER_COMMAND + m_command_handlers.size() - 1;
}

// Waits until the renderer has finished the earlier commands, which may still read the word,
// before changing it. The old value is saved under the replacement: changing 5 to 9 records the
// pair 9, 5, and restore_handle later finds the 9 in the word and writes the 5 back.
u32 RenderInterface::override_handle(u32 *handle_word, u32 replacement)
{
    wait_for_fence(insert_fence());
    m_handle_overrides.push_back({replacement, *handle_word});
    *handle_word = replacement;
    return replacement;
}

// The record is found by the value now in the word, not by its address, so the word must still
// hold the replacement. When no record matches, the word stays as it is.
void RenderInterface::restore_handle(u32 *handle_word)
{
    wait_for_fence(insert_fence());
    for (u32 i = 0; i < m_handle_overrides.size(); ++i) {
        if (m_handle_overrides[i].replacement != *handle_word)
            continue;
        *handle_word = m_handle_overrides[i].saved;
        // Fills the gap with the last record instead of shifting the rest, so the records keep no
        // order. It also works when the match is itself the last one.
        m_handle_overrides[i] = m_handle_overrides[m_handle_overrides.size() - 1];
        m_handle_overrides.pop_back();
        return;
    }
}

// Adds to the types already present, so it can be called for several configs. An entry without a
// resource string is skipped with a warning, but one whose resource can't be fetched is still
// recorded, with a null renderable.
void RenderInterface::add_renderable_types(ConstConfigValue types)
{
    u32 n = types.member_count();
    for (u32 i = 0; i < n; ++i) {
        ConstConfigValue resource = types.member_value(i).member("resource");
        if (resource.blob_type() != ConfigBlobType::String) {
            log_warning("RenderInterface", format_message("Renderable type `%s` names no resource; skipped",
                                                          types.member_name(i)));
            continue;
        }
        const u64 resource_name = IdString64(resource.string_value()).id;
        // A type the load refused (it logged why) or one not loaded is no type: no tag finds it.
        void *renderable = m_resource_manager &&
                                   m_resource_manager->can_get(RENDERABLE_TYPE_RESOURCE_TYPE, resource_name)
                               ? m_resource_manager->get(RENDERABLE_TYPE_RESOURCE_TYPE, resource_name)
                               : nullptr;
        m_renderable_types.push_back({IdString32(types.member_name(i)).id, renderable});
    }
    // Sorted over all the types gathered so far, because find_renderable_type searches by halving.
    // The stable sort keeps equal names in the order they were added, so the earliest one is
    // found.
    std::stable_sort(m_renderable_types.begin(), m_renderable_types.end(),
                     [](const RenderableType &a, const RenderableType &b) { return a.name < b.name; });
}

// Answers null for an unknown name. A found entry may hold a null renderable, and the pointer
// leads into the array, so a later add_renderable_types can invalidate it.
const RenderableType *RenderInterface::find_renderable_type(u32 name_id) const
{
    const RenderableType *end = m_renderable_types.begin() + m_renderable_types.size();
    const RenderableType *it = std::lower_bound(m_renderable_types.begin(), end, name_id,
                                                [](const RenderableType &t, u32 id) { return t.name < id; });
    return it != end && it->name == name_id ? it : nullptr;
}


} // namespace ironfern
