// RenderInterface: render fences, the hand-over of each world's frame state, views, presents with their frame
// stacking, the frame update that recycles per-frame memory on both sides, frame allocators and callbacks.
//
// Lock order: the world lock, the fence lock and the frame-allocator lock are never held together, and no post is
// made while one of them is held (a post may wait for the renderer, which takes the world lock in command 11).

#include "render/render_interface.h"

#include "foundation/event.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/static_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/temp_allocator.h"
#include "os/clock.h"
#include "render/frame_tag.h"
#include "render/render_camera.h"
#include "render/render_command_payloads.h"
#include "render/render_data_commands.h"
#include "render/render_device.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/rendered_world.h"
#include "render/resource_generator_context.h"
#include "render/resource_generator_run.h"
#include "render/resource_streaming_manager.h"
#include "render/texture_streamer.h"
#include "render/shader_manager.h"
#include "render/shader_variable_block.h"
#include "render/state_reflection_stream.h"

#include <cstring>

namespace ironfern {

namespace render_interface_frames_detail {

const char CATEGORY[] = "RenderInterface";
constexpr u32 FRAME_ALLOCATOR_CHUNK_SIZE = 0x20000;
constexpr u32 DEFAULT_WIDTH = 1280;
constexpr u32 DEFAULT_HEIGHT = 720;

// An Array used as a circular buffer with a head and a count. A full ring grows to 16 entries, or twice its size
// when that is at least 16, and the live entries move to their positions modulo the new size.
template <class T> void ring_push(Array<T> &ring, u32 head, u32 &count, const T &value)
{
    const u32 capacity = ring.size();
    if (count == capacity) {
        const u32 grown = capacity * 2 < 16 ? 16 : capacity * 2;
        ring.resize(grown);
        // Entries that had wrapped sit before head; their new places lie in the fresh part.
        for (u32 i = 0; i < count; ++i)
            if (head + i >= capacity)
                ring[head + i] = ring[head + i - capacity];
    }
    ring[(head + count) % ring.size()] = value;
    ++count;
}

template <class T> T &ring_front(Array<T> &ring, u32 head) { return ring[head]; }

template <class T> void ring_pop(Array<T> &ring, u32 &head, u32 &count)
{
    head = (head + 1) % ring.size();
    --count;
}

// A world callback given no world still gets two arguments: the trampoline carries the caller's function as its
// object and calls it with no render world.
void call_without_world(void *function, void *data)
{
    reinterpret_cast<RenderCallbackWithObject>(function)(nullptr, data);
}

} // namespace render_interface_frames_detail

namespace rif = render_interface_frames_detail;

// --- Fences -------------------------------------------------------------------------------------------------------

i32 RenderInterface::insert_fence()
{
    ++m_fences_posted;
    if (!m_rendering_enabled)
        return 0;
    Event *event = nullptr;
    u32 slot = 0;
    {
        ScopedCriticalSection guard(m_fence_lock);
        // Fence events are kept for reuse: making and destroying one per fence costs more than the round trip's
        // wake-ups, and destroying one waits for the renderer to leave its set().
        if (!m_free_fence_events.empty()) {
            event = m_free_fence_events.back();
            m_free_fence_events.pop_back();
        } else {
            event = m_allocator.make_new<Event>(false, false, "render fence");
        }
        while (slot < m_fence_slots.size() && m_fence_slots[slot])
            ++slot;
        if (slot == m_fence_slots.size())
            m_fence_slots.push_back(event);
        else
            m_fence_slots[slot] = event;
    }
    SignalFencePayload payload{event};
    post(RENDER_COMMAND_SIGNAL_FENCE, &payload, sizeof payload);
    return i32(slot);
}

void RenderInterface::wait_fence(i32 slot)
{
    if (slot < 0)
        return;
    ++m_fences_waited;
    if (!m_rendering_enabled)
        return;
    Event *event = nullptr;
    {
        ScopedCriticalSection guard(m_fence_lock);
        if (u32(slot) < m_fence_slots.size()) {
            event = m_fence_slots[u32(slot)];
            m_fence_slots[u32(slot)] = nullptr;
        }
    }
    if (!event)
        return;
    CallerWaitScope waiting(m_measure_caller_waits ? &m_caller_waits : nullptr);
    if (!m_windows.empty() && m_update_window) {
        // The windows' messages keep flowing meanwhile; a resize handler may run (and even wait) in between. A fence
        // found already reached still lets them flow once: a window change the renderer asked for just before it
        // (full screen or back, a resize) is then not left for a later pump, behind the caller's next change of
        // the same window.
        const bool reached_at_once = event->wait_timeout(1);
        do {
            for (u32 i = 0; i < m_windows.size(); ++i)
                m_update_window(m_windows[i]);
        } while (!reached_at_once && !event->wait_timeout(1));
    } else {
        event->wait();
    }
    // The automatic-reset event is clear again; the renderer sets it only for the fence it is next posted with.
    ScopedCriticalSection guard(m_fence_lock);
    m_free_fence_events.push_back(event);
}

u32 RenderInterface::fence_slot_count()
{
    ScopedCriticalSection guard(m_fence_lock);
    return m_fence_slots.size();
}

// --- Worlds -------------------------------------------------------------------------------------------------------

RenderWorldPair RenderInterface::create_render_world(bool enabled)
{
    RenderWorld *render_world = m_allocator.make_new<RenderWorld>(this, m_shader_manager, m_job_manager);
    RenderWorldProxy *proxy = m_allocator.make_new<RenderWorldProxy>(this, enabled);
    proxy->set_render_interface(this);
    proxy->set_current_stream(
        render_world->acquire_state_stream(m_frame_number, m_main_frame_tag->allocator(), m_main_frame_tag));
    proxy->swap_render_data_commands(m_tagged_heap);
    render_world->proxy = proxy;
    return {render_world, proxy};
}

void RenderInterface::register_world(RenderedWorld *world, RenderWorld *render_world)
{
    if (!world || !render_world)
        return;
    ++m_worlds_registered;
    const u32 row = m_resource_streaming_manager ? m_resource_streaming_manager->allocate_row() : 0;
    WorldRecord record{world, render_world, &world->render_world(), u8(world->is_render_enabled() ? 1 : 0), row};
    {
        ScopedCriticalSection guard(m_world_lock);
        m_worlds.push_back(record);
    }
    AddWorldPayload payload{world, render_world};
    post(RENDER_COMMAND_ADD_WORLD, &payload, sizeof payload);
}

void RenderInterface::unregister_world(RenderedWorld *world)
{
    // The world may already be gone: it is only a key here.
    render_world(world, 0.0f, 0.0f, 0);
    WorldRecord record{};
    bool found = false;
    {
        ScopedCriticalSection guard(m_world_lock);
        for (u32 i = 0; i < m_worlds.size(); ++i) {
            if (m_worlds[i].world != world)
                continue;
            record = m_worlds[i];
            m_worlds[i] = m_worlds[m_worlds.size() - 1];
            m_worlds.pop_back();
            found = true;
            break;
        }
    }
    if (!found)
        return;
    ++m_worlds_released;
    if (m_rendering_enabled) {
        RemoveWorldPayload payload{record.render_world, record.proxy, record.streaming_id};
        post(RENDER_COMMAND_REMOVE_WORLD, &payload, sizeof payload);
        return;
    }
    m_allocator.make_delete(record.render_world);
    m_allocator.make_delete(record.proxy);
    if (m_resource_streaming_manager)
        m_resource_streaming_manager->release_row(record.streaming_id);
}

RenderWorld *RenderInterface::find_render_world(RenderedWorld *world)
{
    ScopedCriticalSection guard(m_world_lock);
    for (const WorldRecord &record : m_worlds)
        if (record.world == world)
            return record.render_world;
    return nullptr;
}

u32 RenderInterface::world_count()
{
    ScopedCriticalSection guard(m_world_lock);
    return m_worlds.size();
}

bool RenderInterface::hand_over(const WorldRecord &record, f32 time, f32 time_step, u32 mid_frame)
{
    RenderWorldProxy &proxy = *record.proxy;
    StateReflectionStream *stream = proxy.current_stream();
    if (stream && stream->is_empty() && stream->frame_number == i32(m_frame_number) &&
        !proxy.render_data_commands().has_data())
        return false;
    proxy.set_current_stream(
        record.render_world->acquire_state_stream(m_frame_number, m_main_frame_tag->allocator(), m_main_frame_tag));
    RenderDataCommands filled = proxy.swap_render_data_commands(m_tagged_heap);
    if (m_rendering_enabled && record.render_flag) {
        ApplyWorldStatePayload payload{};
        payload.proxy = record.proxy;
        payload.render_world = record.render_world;
        payload.stream = stream;
        payload.time = time;
        payload.time_step = time_step;
        payload.render_flag = record.render_flag;
        payload.frame_step = u8(mid_frame ? 0 : 1);
        payload.streaming_id = record.streaming_id;
        static_assert(sizeof(RenderDataCommands) <= sizeof(payload.render_data_commands));
        std::memcpy(payload.render_data_commands, static_cast<const void *>(&filled), sizeof filled);
        post(RENDER_COMMAND_APPLY_WORLD_STATE, &payload, sizeof payload);
        return true;
    }
    // The render sides of its creations will never be applied.
    if (stream)
        stream->destroy_created_objects();
    record.render_world->release_state_stream(stream);
    proxy.discard_render_data(filled);
    return false;
}

void RenderInterface::render_world(RenderedWorld *world, f32 time, f32 time_step, u32 mid_frame)
{
    ++m_world_renders;
    WorldRecord record{};
    bool found = false;
    {
        ScopedCriticalSection guard(m_world_lock);
        for (const WorldRecord &r : m_worlds) {
            if (r.world == world) {
                record = r;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        log_warning(rif::CATEGORY, "render_world: the world is not registered with the render interface; nothing "
                                   "is handed over");
        return;
    }
    hand_over(record, time, time_step, mid_frame);
}

void RenderInterface::render_all_worlds(u32 mid_frame)
{
    TempAllocator scratch;
    Array<WorldRecord> records(scratch);
    {
        ScopedCriticalSection guard(m_world_lock);
        records.resize(m_worlds.size());
        for (u32 i = 0; i < m_worlds.size(); ++i)
            records[i] = m_worlds[i];
    }
    for (const WorldRecord &record : records)
        hand_over(record, record.world->time_at_last_render(), record.world->render_delta_time(), mid_frame);
}

void RenderInterface::render_world_view(RenderedWorld *world, u32 camera, u32 viewport, u32 shading_environment,
                                        u32 swap_chain)
{
    if (!m_rendering_enabled || !world || !world->is_render_enabled() || swap_chain >= m_rendered_flags.size())
        return;
    RenderWorldViewPayload payload{};
    bool found = false;
    {
        ScopedCriticalSection guard(m_world_lock);
        for (const WorldRecord &record : m_worlds) {
            if (record.world == world) {
                payload.render_world = record.render_world;
                payload.streaming_id = record.streaming_id;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        log_warning(rif::CATEGORY, "render_world_view: the world is not registered with the render interface; "
                                   "nothing is drawn");
        return;
    }
    m_rendered_flags[swap_chain] = 1;
    payload.camera = camera;
    payload.viewport = viewport;
    payload.shading_environment = shading_environment;
    payload.swap_chain = swap_chain;
    payload.aspect_ratio = m_aspect_ratio;
    // The block lives as long as the frame's allocator; the world's shading-environment render data fills it.
    StaticAllocator *frame_memory = frame_allocator(m_frame_number);
    payload.variables = frame_memory->make_new<ShaderVariableBlock>(*frame_memory);
    world->apply_shading_environment_mappings(*payload.variables);
    // No physics world offers a render value yet.
    payload.physics_render_value = 0;
    post(RENDER_COMMAND_RENDER_WORLD_VIEW, &payload, sizeof payload);
}

void RenderInterface::refresh_world_materials()
{
    if (!m_rendering_enabled)
        return;
    RenderInterface *self = this;
    run_callback(
        [](void *data) {
            RenderInterface *ri;
            std::memcpy(&ri, data, sizeof ri);
            ScopedCriticalSection guard(ri->m_world_lock);
            for (const WorldRecord &record : ri->m_worlds)
                record.render_world->refresh_materials();
        },
        &self, sizeof self);
}

void RenderInterface::plugin_render_hook()
{
    ++m_plugin_render_hooks;
    PluginRenderHookPayload payload{0};
    post(RENDER_COMMAND_PLUGIN_RENDER_HOOK, &payload, sizeof payload);
}

// --- Presents and frame stacking ----------------------------------------------------------------------------------

void RenderInterface::present(i32 swap_chain)
{
    if (!m_rendering_enabled || swap_chain < 0 || u32(swap_chain) >= m_rendered_flags.size() ||
        !m_rendered_flags[u32(swap_chain)])
        return;
    m_rendered_flags[u32(swap_chain)] = 0;
    count_display_change();
    PresentPayload payload{u32(swap_chain)};
    post(RENDER_COMMAND_PRESENT, &payload, sizeof payload);
}

void RenderInterface::set_max_frame_stacking(u32 count)
{
    u64 slots = count == 0xffffffffu ? 0 : u64(count) + 1;
    if (slots > MAX_FRAME_STACKING) {
        log_warning(rif::CATEGORY, format_message("set_max_frame_stacking(%u): at most %u frames are kept in flight",
                                                  count, MAX_FRAME_STACKING - 1));
        slots = MAX_FRAME_STACKING;
    }
    if (m_rendering_enabled) {
        // Always: the renderer reads the ring at every present, so it must be idle while the ring changes.
        finish();
        for (void *&query : m_frame_queries) {
            if (query)
                m_device->wait_frame_query(query);
            query = nullptr;
        }
    }
    m_frame_query_position = 0;
    m_frame_stacking_slots = u32(slots);
    m_frame_queries.resize(u32(slots));
    for (void *&query : m_frame_queries)
        query = nullptr;
}

void RenderInterface::present_command(const char *command)
{
    const u32 swap_chain = read_render_command_payload<PresentPayload>(command).swap_chain;
    RenderDevice &device = active_device();
    // The back buffer's size as window_resolution finds it (that reads the main thread's window list, so not
    // called from here).
    u32 width = 0, height = 0;
    if (RenderResource *proxy = device.back_buffer_proxy()) {
        const RenderTargetDescription back_buffer = swap_chain_target(*proxy, swap_chain);
        width = back_buffer.width;
        height = back_buffer.height;
    }
    if (m_resource_streaming_manager)
        m_resource_streaming_manager->update_view(swap_chain, width ? width : rif::DEFAULT_WIDTH,
                                                  height ? height : rif::DEFAULT_HEIGHT);
    run_present_pass(swap_chain);
    // Plug-ins have no present hook here, so the device always presents.
    device.present(i32(swap_chain));
    if (m_frame_stacking_slots == 0)
        return;
    m_frame_queries[m_frame_query_position] = device.issue_frame_query();
    m_frame_query_position = (m_frame_query_position + 1) % m_frame_stacking_slots;
    if (void *query = m_frame_queries[m_frame_query_position]) {
        device.wait_frame_query(query);
        m_frame_queries[m_frame_query_position] = nullptr;
    }
}

void RenderInterface::run_present_pass(u32 swap_chain)
{
    const LayerConfigSetEntry *present = m_layer_configs.find(IdString32("ironfern_present").id);
    if (!present)
        return;
    RenderDevice &device = active_device();
    RenderContext *context = device.new_render_context();
    if (!context)
        return;
    const RenderCamera &camera = present_camera();
    context->set_render_layer_index(default_layer_index());
    context->set_layer_config(present, &m_global_resources);
    context->record_layer_setup(device, m_global_resources, present->layers, nullptr,
                                RenderCamera::is_stereo(&camera, device.stereo_mode()),
                                RenderCamera::view_count(&camera, device.stereo_mode()));
    Array<RenderContext *> contexts(m_allocator);
    contexts.push_back(context);
    ResourceGeneratorContext run;
    run.device = &device;
    run.job_manager = m_job_manager;
    run.render_contexts = &contexts;
    run.resources = &m_global_resources;
    run.layer_config = present;
    run.camera = &camera;
    run.second_camera = &camera;
    run.viewport = {0, 0, 1, 1, 0, 0};
    run.alias_row = swap_chain;
    run.resource_manager = m_resource_manager;
    run.shader_manager = m_shader_manager;
    run_resource_generators(present->layers, m_resource_generators, run);
    device.dispatch(contexts.size(), contexts.begin(), 0);
    for (RenderContext *recorded : contexts)
        device.release_render_context(recorded);
}

i32 RenderInterface::default_layer_index() const
{
    return m_shader_manager ? m_shader_manager->layer_index(IdString32("default").id) : -1;
}

const RenderCamera &RenderInterface::present_camera()
{
    // No view has a size here: the frustum is built for a square one.
    static const RenderCamera &camera = *[] {
        static RenderCamera c(CAMERA_PROJECTION_PERSPECTIVE, 0.1f, 1000.0f,
                              CameraProjection{1.5707964f, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f}, 0},
                              Matrix4x4::identity());
        c.update_frustum(1.0f, 1.0f, -1.0f);
        return &c;
    }();
    return camera;
}

// --- Views and world state on the renderer thread -----------------------------------------------------------------

void RenderInterface::render_world_view_command(const char *command)
{
    RenderWorldViewPayload p = read_render_command_payload<RenderWorldViewPayload>(command);
    RenderDevice &device = active_device();
    device.select_swap_chain(i32(p.swap_chain));
    if (device.swap_chain_occluded(i32(p.swap_chain)))
        return;
    RenderWorldView view;
    view.device = &device;
    view.camera_handle = p.camera;
    view.viewport_handle = p.viewport;
    view.shading_environment_handle = p.shading_environment;
    view.global_resources = &m_global_resources;
    view.variables = p.variables;
    view.layer_configs = &m_layer_configs;
    view.resource_generators = &m_resource_generators;
    view.shader_manager = m_shader_manager;
    view.resource_manager = m_resource_manager;
    view.aspect = p.aspect_ratio;
    view.streaming = m_resource_streaming_manager;
    view.streaming_slot = p.streaming_id;
    view.output_index = p.swap_chain;
    if (!m_measure_world_views.load(std::memory_order_relaxed)) {
        p.render_world->render(view);
        return;
    }
    const u64 start = performance_counter();
    const f64 cpu_start = thread_cpu_seconds();
    p.render_world->render(view);
    m_render_world_ticks.fetch_add(performance_counter() - start, std::memory_order_relaxed);
    const f64 cpu = thread_cpu_seconds() - cpu_start;
    m_render_world_cpu_ns.fetch_add(cpu > 0.0 ? u64(cpu * 1e9) : 0, std::memory_order_relaxed);
}

void RenderInterface::apply_world_state_command(const char *command)
{
    ApplyWorldStatePayload p = read_render_command_payload<ApplyWorldStatePayload>(command);
    RenderDataCommands commands;
    std::memcpy(static_cast<void *>(&commands), p.render_data_commands, sizeof commands);
    if (p.render_flag) {
        RenderDevice &device = active_device();
        // One context pair per update list of the record and one more.
        const u32 n = 1 + (p.stream ? p.stream->update_list_count : 0);
        TempAllocator scratch;
        Array<RenderResourceContext *> resource_contexts(scratch);
        Array<RenderContext *> render_contexts(scratch);
        resource_contexts.resize(n);
        render_contexts.resize(n);
        for (u32 i = 0; i < n; ++i) {
            resource_contexts[i] = device.new_resource_context();
            render_contexts[i] = device.new_render_context();
            if (render_contexts[i])
                render_contexts[i]->set_render_layer_index(default_layer_index());
        }
        p.render_world->update(p.time, p.time_step, p.stream, resource_contexts.begin(), render_contexts.begin(), device,
                               m_resource_streaming_manager, p.streaming_id, commands, p.frame_step != 0);
        // A context the device could not hand out is left out of the execution, not passed on as null.
        u32 resources = 0, renders = 0;
        for (u32 i = 0; i < n; ++i) {
            if (resource_contexts[i])
                resource_contexts[resources++] = resource_contexts[i];
            if (render_contexts[i])
                render_contexts[renders++] = render_contexts[i];
        }
        if (resources)
            device.execute_resource_contexts(resources, resource_contexts.begin(), 0);
        if (renders)
            device.dispatch(renders, render_contexts.begin(), 0);
        for (u32 i = 0; i < resources || i < renders; ++i) {
            if (i < resources)
                device.release_resource_context(resource_contexts[i]);
            if (i < renders)
                device.release_render_context(render_contexts[i]);
        }
    }
    p.render_world->release_state_stream(p.stream);
    commands.release();
}

// --- Frame update -------------------------------------------------------------------------------------------------

void RenderInterface::frame_update(f32 frame_time)
{
    if (!m_rendering_enabled)
        return;
    FrameTag *old_main = m_main_frame_tag;
    m_main_frame_tag = FrameTag::create(*m_tagged_heap, m_allocator);
    TaggedHeapAllocator *old_device = m_device_frame_allocator;
    m_device_frame_allocator = m_tagged_heap->acquire_allocator(m_tagged_heap->new_tag());
    m_device->set_frame_packet_allocator(m_device_frame_allocator);
    FrameUpdatePayload payload{frame_time, m_frame_number, old_main, old_device};
    post(RENDER_COMMAND_FRAME_UPDATE, &payload, sizeof payload);
    ++m_frame_number;
    ScopedCriticalSection guard(m_world_lock);
    for (const WorldRecord &record : m_worlds) {
        if (StateReflectionStream *stream = record.proxy->current_stream()) {
            // The record keeps the frame it was handed out in: a new frame hands every world off once, even an
            // idle one. It writes into the new frame's memory from now on and holds the old tag while it may hold
            // messages from it.
            stream->attach(m_main_frame_tag->allocator(), m_main_frame_tag);
        }
    }
}

void RenderInterface::frame_update_command(const char *command)
{
    FrameUpdatePayload p = read_render_command_payload<FrameUpdatePayload>(command);
    RenderDevice &device = active_device();
    FrameTag *old_main = p.old_main_tag;
    auto *old_device = static_cast<TaggedHeapAllocator *>(p.old_device_allocator);
    // 1. Every command that used the main thread's memory of that frame has run; a record still lent out that
    // holds messages in it keeps the memory until it comes back.
    old_main->release();
    // 2. Packet memory the GPU has finished with, freed in order from the front. Every pending fence is asked once
    // per frame (a fence answers true only once, so the answer is kept): fences behind an unfinished front keep
    // ageing, whatever the device counts its progress by.
    for (u32 i = 0; i < m_pending_device_tag_count; ++i) {
        PendingDeviceTag &entry = m_pending_device_tags[(m_pending_device_tags_head + i) % m_pending_device_tags.size()];
        if (!entry.done)
            entry.done = device.gpu_fence_done(entry.gpu_fence) ? 1 : 0;
    }
    while (m_pending_device_tag_count && rif::ring_front(m_pending_device_tags, m_pending_device_tags_head).done) {
        const u64 tag = rif::ring_front(m_pending_device_tags, m_pending_device_tags_head).tag;
        m_tagged_heap->free_tag(tag);
        m_tagged_heap->release_tag(tag);
        rif::ring_pop(m_pending_device_tags, m_pending_device_tags_head, m_pending_device_tag_count);
    }
    // 3. This frame's packets stay until the GPU has passed the fence inserted now.
    rif::ring_push(m_pending_device_tags, m_pending_device_tags_head, m_pending_device_tag_count,
                   PendingDeviceTag{old_device->tag(), device.insert_gpu_fence(), 0});
    m_tagged_heap->release_allocator(old_device);
    // 4.
    {
        ScopedCriticalSection guard(m_world_lock);
        for (const WorldRecord &record : m_worlds)
            record.render_world->frame_update(p.frame_number);
    }
    // 5.
    stream_frame(p.frame_time);
    // 6.
    release_frame_allocator(p.frame_number);
}

void RenderInterface::stream_frame(f32 frame_time)
{
    RenderDevice &device = active_device();
    u32 rounds_without_progress = 0;
    u32 last_pending = 0xffffffffu;
    u64 last_progress = ~0ull;
    for (;;) {
        if (m_resource_streaming_manager)
            m_resource_streaming_manager->update(frame_time);
        TextureStreamer *streamer = texture_streamer();
        if (RenderResourceContext *context = device.new_resource_context()) {
            if (streamer)
                streamer->update(*context);
            device.execute_resource_contexts(1, &context, 0);
            device.release_resource_context(context);
        }
        if (streamer)
            streamer->release_staging();
        if (!m_immediate_streaming)
            return;
        const u32 pending = m_resource_streaming_manager ? m_resource_streaming_manager->pending_work() : 0;
        if (pending == 0)
            return;
        // A load moves while its open or reads are under way on the file queue, with the same work pending: a round
        // that moved nothing waits a millisecond for them. A stream that never arrives must not hold the renderer
        // for ever: give up for this frame.
        const u64 progress = streamer ? streamer->progress() : 0;
        const bool moved = pending < last_pending || progress != last_progress;
        rounds_without_progress = moved ? 0 : rounds_without_progress + 1;
        last_pending = pending;
        last_progress = progress;
        if (rounds_without_progress >= MAX_STREAMING_ROUNDS_WITHOUT_PROGRESS) {
            log_warning(rif::CATEGORY, format_message("Immediate streaming made no progress in %u rounds (%u "
                                                      "requests pending); going on with the frame",
                                                      rounds_without_progress, pending));
            return;
        }
        if (!moved)
            sleep_milliseconds(1);
    }
}

void RenderInterface::set_immediate_streaming(bool on)
{
    const u8 flag = on ? 1 : 0;
    if (!m_rendering_enabled) {
        m_immediate_streaming = flag;
        return;
    }
    struct Data {
        RenderInterface *self;
        u8 flag;
    };
    const Data data{this, flag};
    run_callback(
        [](void *raw) {
            Data d;
            std::memcpy(&d, raw, sizeof d);
            d.self->m_immediate_streaming = d.flag;
        },
        &data, sizeof data);
}

// --- Frame allocators ---------------------------------------------------------------------------------------------

StaticAllocator *RenderInterface::frame_allocator(u32 number)
{
    ScopedCriticalSection guard(m_frame_allocator_lock);
    for (u32 i = 0; i < m_frame_allocators_count; ++i) {
        FrameAllocatorEntry &entry = m_frame_allocators[(m_frame_allocators_head + i) % m_frame_allocators.size()];
        if (entry.frame_number == number)
            return entry.allocator;
    }
    StaticAllocator *allocator =
        m_frame_allocator.make_new<StaticAllocator>("", m_frame_allocator, rif::FRAME_ALLOCATOR_CHUNK_SIZE, 1);
    rif::ring_push(m_frame_allocators, m_frame_allocators_head, m_frame_allocators_count,
                   FrameAllocatorEntry{number, allocator});
    return allocator;
}

void RenderInterface::release_frame_allocator(u32 number)
{
    ScopedCriticalSection guard(m_frame_allocator_lock);
    if (m_frame_allocators_count == 0)
        return;
    FrameAllocatorEntry &front = rif::ring_front(m_frame_allocators, m_frame_allocators_head);
    if (front.frame_number != number)
        return;
    m_frame_allocator.make_delete(front.allocator);
    rif::ring_pop(m_frame_allocators, m_frame_allocators_head, m_frame_allocators_count);
}

u32 RenderInterface::frame_allocator_count()
{
    ScopedCriticalSection guard(m_frame_allocator_lock);
    return m_frame_allocators_count;
}

// --- Callbacks ----------------------------------------------------------------------------------------------------

bool RenderInterface::run_callback(RenderCallback function, const void *data, u32 size)
{
    if (size > CALLBACK_DATA_SIZE) {
        log_error(rif::CATEGORY, format_message("run_callback: %u bytes of data, at most %u are carried; not run",
                                                size, CALLBACK_DATA_SIZE));
        return false;
    }
    CallbackPayload payload{};
    payload.function = reinterpret_cast<void *>(function);
    if (data && size)
        std::memcpy(payload.data, data, size);
    return post(RENDER_COMMAND_CALLBACK, &payload, sizeof payload);
}

bool RenderInterface::run_world_callback(RenderCallbackWithObject function, RenderedWorld *world, const void *data, u32 size)
{
    if (size > CALLBACK_DATA_SIZE) {
        log_error(rif::CATEGORY, format_message("run_world_callback: %u bytes of data, at most %u are carried; not "
                                                "run",
                                                size, CALLBACK_DATA_SIZE));
        return false;
    }
    CallbackPayload payload{};
    if (world) {
        payload.object = find_render_world(world);
        if (!payload.object) {
            log_warning(rif::CATEGORY, "run_world_callback: the world is not registered with the render interface; "
                                       "not run");
            return false;
        }
        payload.function = reinterpret_cast<void *>(function);
    } else {
        payload.object = reinterpret_cast<void *>(function);
        payload.function = reinterpret_cast<void *>(&rif::call_without_world);
    }
    if (data && size)
        std::memcpy(payload.data, data, size);
    return post(RENDER_COMMAND_CALLBACK, &payload, sizeof payload);
}

} // namespace ironfern
