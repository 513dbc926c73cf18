#include "render/render_interface.h"

#include "foundation/allocator.h"
#include "foundation/event.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "render/extension_factory_registry.h"
#include "render/null_render_device.h"
#include "render/render_command.h"
#include "render/render_command_payloads.h"
#include "render/render_command_post.h"
#include "render/render_command_ring.h"
#include "render/render_world_proxy.h"
#include "render/renderer_thread.h"
#include "render/vr_mask_modifier.h"
#include "resource/resource_manager.h"

#include <algorithm>
#include <cstring>

namespace ironfern {

namespace {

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

constexpr u64 MB = u64(1) << 20;

} // namespace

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
    // Rendering needs a device to make and a thread to run commands on; without either the run goes on without.
    bool rendering = setup.rendering && setup.create_device && setup.thread_registry && setup.thread_pool;
    if (setup.rendering && !rendering)
        log_warning("RenderInterface", "No render device can be made here; rendering is off");

    m_tagged_heap = m_allocator.make_new<TaggedHeap>(m_allocator, TAGGED_HEAP_THREADS, TAGGED_HEAP_UNIT);
    m_main_frame_allocator = m_tagged_heap->acquire_allocator(m_tagged_heap->new_tag());

    if (rendering) {
        m_device = setup.create_device(m_allocator, m_job_manager, setup.device_user_data);
        if (!m_device) {
            log_warning("RenderInterface", "The render device could not be made; rendering is off");
            rendering = false;
        }
    }
    m_rendering_enabled = rendering;

    if (rendering) {
        m_device->set_tagged_heap(m_tagged_heap);
        m_device_frame_allocator = m_tagged_heap->acquire_allocator(m_tagged_heap->new_tag());
        m_device->set_frame_packet_allocator(m_device_frame_allocator);
        m_receive_buffer = static_cast<char *>(m_allocator.allocate(RENDER_RECEIVE_BUFFER_SIZE, 4).pointer);
        m_ring = m_allocator.make_new<RenderCommandRing>(m_allocator, RenderCommandRing::RENDER_INTERFACE_CAPACITY,
                                                         RenderCommandRing::RENDER_INTERFACE_NAME);
        m_renderer_thread_id = start_renderer_thread(*m_thread_registry, renderer_main, this);
        if (m_resource_manager)
            m_resource_manager->set_render_callbacks(this, hook_new_resource_context, hook_execute_resource_context,
                                                     hook_release_resource_context, hook_flush_renderer);
        create_extension_registry(m_allocator);
        m_extension_registry = true;
        register_vr_mask();
        m_streaming_buffer_size = streaming_size_setting(setup.settings_root, "streaming_buffer_size", 16);
        m_streaming_texture_pool_size = streaming_size_setting(setup.settings_root, "streaming_texture_pool_size", 512);
    } else {
        if (m_resource_manager)
            m_resource_manager->set_render_callbacks(this, hook_new_resource_context, hook_execute_resource_context,
                                                     hook_release_resource_context, hook_flush_renderer);
        m_null_device = m_allocator.make_new<NullRenderDevice>();
        m_null_device->set_tagged_heap(m_tagged_heap);
    }
}

RenderInterface::~RenderInterface()
{
    release_windows();
    if (m_rendering_enabled) {
        post(RENDER_COMMAND_KIND_DEVICE_SHUTDOWN, nullptr, sizeof(UnreadWordPayload));
        wait_for_fence(insert_fence());
        if (m_resource_manager)
            m_resource_manager->set_render_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
        stop_renderer_thread(*m_ring, *m_thread_registry, m_renderer_thread_id);
    } else if (m_resource_manager) {
        m_resource_manager->set_render_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // The render-side things that hold GPU resources go while the device still exists.
    destroy_viewport_templates();
    m_layer_configs.clear();
    m_resource_generators.clear({});
    m_global_resources.clear();

    u64 main_tag = m_main_frame_allocator->tag();
    m_tagged_heap->free_tag(main_tag);
    m_tagged_heap->release_tag(main_tag);
    m_tagged_heap->release_allocator(m_main_frame_allocator);
    if (m_device_frame_allocator) {
        m_device->set_frame_packet_allocator(nullptr);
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
    m_allocator.make_delete(m_tagged_heap);
    for (Event *event : m_fence_slots)
        m_allocator.make_delete(event);
    m_fence_slots.clear();
    if (m_extension_registry)
        destroy_extension_registry();
}

RenderDevice &RenderInterface::active_device() { return m_device ? *m_device : *m_null_device; }

Allocator *RenderInterface::main_frame_allocator() { return m_main_frame_allocator; }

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
    InitializeDevicePayload payload{&settings};
    post(RENDER_COMMAND_INITIALIZE_DEVICE, &payload, sizeof payload);
    wait_for_fence(insert_fence());
}

RenderContext *RenderInterface::new_render_context()
{
    // Without rendering there is no packet memory to hand out.
    return m_device ? m_device->new_render_context() : nullptr;
}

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

void RenderInterface::flush_resource_context(RenderResourceContext *context)
{
    execute_resource_context(context);
    release_resource_context(context);
}

void RenderInterface::flush_renderer() { wait_for_fence(insert_fence()); }

void RenderInterface::run_global_generator(const char *name)
{
    RunGlobalGeneratorPayload payload{IdString32(name).id};
    post(RENDER_COMMAND_RUN_GLOBAL_GENERATOR, &payload, sizeof payload);
}

void RenderInterface::run_callback(void *object, void *function, const void *data, u32 size)
{
    CallbackPayload payload{};
    payload.object = object;
    payload.function = function;
    if (data)
        std::memcpy(payload.data, data, std::min(size, CALLBACK_DATA_SIZE));
    post(RENDER_COMMAND_CALLBACK, &payload, sizeof payload);
}

u32 RenderInterface::register_command_handler(RenderCommandHandler function, void *user_data)
{
    ScopedCriticalSection guard(m_command_handler_lock);
    for (u32 i = 0; i < m_command_handlers.size(); ++i)
        if (m_command_handlers[i].function == function)
            return FIRST_REGISTERED_RENDER_COMMAND + i;
    m_command_handlers.push_back({function, user_data});
    return FIRST_REGISTERED_RENDER_COMMAND + m_command_handlers.size() - 1;
}

u32 RenderInterface::override_handle(u32 *handle_word, u32 replacement)
{
    wait_for_fence(insert_fence());
    m_handle_overrides.push_back({replacement, *handle_word});
    *handle_word = replacement;
    return replacement;
}

void RenderInterface::restore_handle(u32 *handle_word)
{
    wait_for_fence(insert_fence());
    for (u32 i = 0; i < m_handle_overrides.size(); ++i) {
        if (m_handle_overrides[i].replacement != *handle_word)
            continue;
        *handle_word = m_handle_overrides[i].saved;
        m_handle_overrides[i] = m_handle_overrides[m_handle_overrides.size() - 1];
        m_handle_overrides.pop_back();
        return;
    }
}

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
        void *renderable = m_resource_manager
                               ? m_resource_manager->get(IdString64("renderable").id,
                                                         IdString64(resource.string_value()).id)
                               : nullptr;
        m_renderable_types.push_back({IdString32(types.member_name(i)).id, renderable});
    }
    std::stable_sort(m_renderable_types.begin(), m_renderable_types.end(),
                     [](const RenderableType &a, const RenderableType &b) { return a.name < b.name; });
}

const RenderableType *RenderInterface::find_renderable_type(u32 name_id) const
{
    const RenderableType *end = m_renderable_types.begin() + m_renderable_types.size();
    const RenderableType *it = std::lower_bound(m_renderable_types.begin(), end, name_id,
                                                [](const RenderableType &t, u32 id) { return t.name < id; });
    return it != end && it->name == name_id ? it : nullptr;
}


i32 RenderInterface::insert_fence()
{
    ++m_fences_posted;
    if (!m_rendering_enabled) {
        // Without a renderer a fence is done when posted; one slot is all that is ever in use.
        m_fence_outstanding = true;
        return 0;
    }
    u32 slot = 0;
    {
        ScopedCriticalSection guard(m_fence_lock);
        while (slot < m_fence_busy.size() && m_fence_busy[slot])
            ++slot;
        if (slot == m_fence_slots.size()) {
            m_fence_slots.push_back(m_allocator.make_new<Event>(false, false, "render fence"));
            m_fence_busy.push_back(0);
        }
        m_fence_busy[slot] = 1;
    }
    SignalFencePayload payload{m_fence_slots[slot]};
    post(RENDER_COMMAND_SIGNAL_FENCE, &payload, sizeof payload);
    return i32(slot);
}

void RenderInterface::wait_for_fence(i32 index)
{
    if (index < 0)
        return;
    if (!m_rendering_enabled) {
        if (!m_fence_outstanding)
            return;
        m_fence_outstanding = false;
        ++m_fences_waited;
        return;
    }
    if (u32(index) >= m_fence_slots.size() || !m_fence_busy[u32(index)])
        return;
    m_fence_slots[u32(index)]->wait();
    ScopedCriticalSection guard(m_fence_lock);
    m_fence_busy[u32(index)] = 0;
    ++m_fences_waited;
}

void RenderInterface::finish() { wait_for_fence(insert_fence()); }

void RenderInterface::post_plugin_render_hook() { ++m_plugin_render_hooks; }

void RenderInterface::present(i32 swap_chain)
{
    if (swap_chain >= 0)
        ++m_presents;
}

void RenderInterface::post_pending_world_states(u32) {}

RenderWorldProxy *RenderInterface::create_world_proxy(Allocator &allocator, bool)
{
    return allocator.make_new<RenderWorldProxy>();
}

void RenderInterface::register_world(World *, RenderWorldProxy *) { ++m_worlds_registered; }

void RenderInterface::release_world(World *) { ++m_worlds_released; }

void RenderInterface::render_world(World *, f32, f32, u32) { ++m_world_renders; }

void RenderInterface::frame_update(f32 frame_time)
{
    m_last_frame_time = frame_time;
    ++m_frame_number;
}

} // namespace ironfern
