// RenderInterface::execute_command: what the renderer thread does with each command it takes out of the ring.

#include "render/render_interface.h"

#include "foundation/dynamic_string.h"
#include "foundation/event.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/render_command.h"
#include "render/render_command_payloads.h"
#include "render/render_device.h"
#include "render/render_resource.h"
#include "render/render_globals.h"
#include "render/render_variable.h"
#include "render/render_variable_command.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/resource_streaming_manager.h"
#include "render/resource_generator_context.h"

#include <cstring>

namespace ironfern {

// Carries out one command on the renderer thread: the kind in its header selects a case, which
// copies the typed payload out of the bytes and acts on the active device, a world or the
// interface's own state. Kinds without a case go to a table of registered handlers. The callers'
// side of render variables is here too: changes travel through the ring as pointers, or are
// applied at once while rendering is off. Reading a variable back first waits on a fence, so that
// changes posted earlier have been applied.
void RenderInterface::execute_command(const char *command)
{
    RenderCommandHeader header = read_render_command_header(command);
    RenderDevice &device = active_device();
    switch (header.kind) {
    case RENDER_COMMAND_KIND_STOP:
        m_stop = 1;
        break;
    case RENDER_COMMAND_INITIALIZE_DEVICE:
        // The payload carries only a pointer to the settings, so they must stay alive until this
        // command has run.
        device.initialize(*read_render_command_payload<InitializeDevicePayload>(command).settings);
        break;
    case RENDER_COMMAND_CREATE_SWAP_CHAIN:
        create_swap_chain_command(command);
        break;
    case RENDER_COMMAND_DESTROY_SWAP_CHAIN:
        destroy_swap_chain_command(command);
        break;
    case RENDER_COMMAND_WINDOW_RESIZED:
        window_resized_command(command);
        break;
    case RENDER_COMMAND_ADD_WORLD: {
        AddWorldPayload p = read_render_command_payload<AddWorldPayload>(command);
        RenderResourceContext *context = device.new_resource_context();
        p.render_world->create_gpu_resources(context);
        // The device may hand out no context. The world is asked to create its resources either
        // way; only the execution and the release are skipped.
        if (context) {
            device.execute_resource_contexts(1, &context, 0);
            device.release_resource_context(context);
        }
        break;
    }
    case RENDER_COMMAND_REMOVE_WORLD:
        remove_world_command(command);
        break;
    case RENDER_COMMAND_APPLY_WORLD_STATE:
        apply_world_state_command(command);
        break;
    case RENDER_COMMAND_FRAME_UPDATE:
        frame_update_command(command);
        break;
    case RENDER_COMMAND_RENDER_WORLD_VIEW:
        render_world_view_command(command);
        break;
    case RENDER_COMMAND_PRESENT:
        present_command(command);
        break;
    case RENDER_COMMAND_PLUGIN_RENDER_HOOK:
        // Plug-ins have no render callbacks here.
        break;
    case RENDER_COMMAND_EXECUTE_RESOURCE_CONTEXTS: {
        ContextsPayload p = read_render_command_payload<ContextsPayload>(command);
        device.execute_resource_contexts(p.count, reinterpret_cast<RenderResourceContext **>(p.contexts), p.option);
        break;
    }
    case RENDER_COMMAND_RELEASE_RESOURCE_CONTEXT: {
        ContextsPayload p = read_render_command_payload<ContextsPayload>(command);
        // Just the first entry is released and the count is not looked at: this kind carries one
        // context per command.
        device.release_resource_context(static_cast<RenderResourceContext *>(p.contexts[0]));
        break;
    }
    case RENDER_COMMAND_SIGNAL_FENCE:
        // Commands run in ring order, so everything posted before the fence has been carried out
        // when the event is set. wait_fence relies on this, and puts the event back on the free
        // list afterwards.
        read_render_command_payload<SignalFencePayload>(command).event->set();
        break;
    case RENDER_COMMAND_SET_RENDER_VARIABLE: {
        SetRenderVariablePayload p = read_render_command_payload<SetRenderVariablePayload>(command);
        // Either text or value is null, depending on which setter built the command.
        RenderVariableCommand variable{p.name, p.text, p.value, p.table};
        apply_render_variable(variable);
        break;
    }
    case RENDER_COMMAND_READ_BACK: {
        ReadBackPayload p = read_render_command_payload<ReadBackPayload>(command);
        RenderResource *target = device.resolve_render_target(p.target);
        if (!target) {
            log_warning("RenderInterface", "Read-back of a render target the current swap chain does not have");
            break;
        }
        device.allocate_and_read_back(target, *p.allocator, p.result, 0, p.mip_level, p.array_slice, p.word);
        break;
    }
    case RENDER_COMMAND_RUN_GLOBAL_GENERATOR: {
        u32 name_id = read_render_command_payload<RunGlobalGeneratorPayload>(command).name_id;
        Array<RenderContext *> contexts(m_allocator);
        ResourceGeneratorContext context;
        context.device = &device;
        context.job_manager = m_job_manager;
        // The run adds the contexts it records to this array, so the dispatch has to follow the
        // run, and the releases have to follow the dispatch.
        context.render_contexts = &contexts;
        context.resources = &m_global_resources;
        context.layer_config = m_layer_configs.find(IdString32("ironfern_debug").id);
        context.viewport = {0, 0, 1, 1, 0, 1};
        context.resource_manager = m_resource_manager;
        context.shader_manager = m_shader_manager;
        m_resource_generators.run(name_id, GLOBAL_GENERATOR_BASE_KEY, context);
        device.dispatch(contexts.size(), contexts.begin(), 0);
        for (RenderContext *recorded : contexts)
            device.release_render_context(recorded);
        break;
    }
    case RENDER_COMMAND_UPLOAD_RESOURCE: {
        UploadResourcePayload p = read_render_command_payload<UploadResourcePayload>(command);
        RenderResource *target = device.resolve_render_target(p.description);
        // The upload function is an optional hook. If it is not set, or the description resolves
        // to no texture, the data is dropped and the renderer carries on.
        if (!target || !m_upload_texture) {
            log_warning("RenderInterface", "Upload into a texture the device cannot write; dropped");
            break;
        }
        m_upload_texture(device, *target, p.data);
        break;
    }
    case RENDER_COMMAND_KIND_DEVICE_SHUTDOWN:
        device.shutdown();
        break;
    case RENDER_COMMAND_DISPATCH_RENDER_CONTEXTS: {
        ContextsPayload p = read_render_command_payload<ContextsPayload>(command);
        device.dispatch(p.count, reinterpret_cast<RenderContext **>(p.contexts), p.option);
        break;
    }
    case RENDER_COMMAND_RELEASE_RENDER_CONTEXTS: {
        ContextsPayload p = read_render_command_payload<ContextsPayload>(command);
        // The second bound keeps the loop inside the payload's array even if the count is larger
        // than a command can carry.
        for (u32 i = 0; i < p.count && i < MAX_CONTEXTS_PER_COMMAND; ++i)
            device.release_render_context(static_cast<RenderContext *>(p.contexts[i]));
        break;
    }
    case RENDER_COMMAND_SET_FULLSCREEN: {
        SetFullscreenPayload p = read_render_command_payload<SetFullscreenPayload>(command);
        device.set_fullscreen(p.window, p.fullscreen != 0, p.output);
        break;
    }
    case RENDER_COMMAND_CHANGE_DISPLAY_MODE:
        device.change_display_mode(read_render_command_payload<WindowPayload>(command).window);
        break;
    case RENDER_COMMAND_RESIZE_WINDOW: {
        WindowSizePayload p = read_render_command_payload<WindowSizePayload>(command);
        device.resize_window(p.window, p.width, p.height);
        break;
    }
    case RENDER_COMMAND_UNUSED:
        break;
    case RENDER_COMMAND_SET_VSYNC: {
        SetVsyncPayload p = read_render_command_payload<SetVsyncPayload>(command);
        device.set_vsync(i32(p.swap_chain), p.vsync != 0);
        break;
    }
    case RENDER_COMMAND_CALLBACK: {
        // The data bytes are used in place in the receive buffer, where the callback expects them.
        CallbackPayload p = read_render_command_payload<CallbackPayload>(command);
        // Skips the 8 bytes before the payload, then the payload's fields ahead of data. The
        // pointer leads into the command, not into the copy p; the callbacks posted by this class
        // copy their data out with memcpy before using it.
        void *data = const_cast<char *>(command) + 8 + offsetof(CallbackPayload, data);
        // run_world_callback puts the render world in object. For a call without a world, object
        // holds the caller's function and function holds call_without_world, which passes it a
        // null world. run_callback leaves object null and gets the one-argument form.
        if (p.object)
            reinterpret_cast<RenderCallbackWithObject>(p.function)(p.object, data);
        else
            reinterpret_cast<RenderCallback>(p.function)(data);
        break;
    }
    default:
        registered_command(header.kind, command);
        break;
    }
}

// unregister_world has already taken the world off the list and posts this last, so views and
// state posted earlier for the world have run before its objects are deleted here.
void RenderInterface::remove_world_command(const char *command)
{
    RemoveWorldPayload p = read_render_command_payload<RemoveWorldPayload>(command);
    RenderDevice &device = active_device();
    RenderResourceContext *context = device.new_resource_context();
    // GPU resources go first, while the render world still exists to name them; the recorded
    // releases are executed before it is deleted.
    p.render_world->release_gpu_resources(context);
    if (context) {
        device.execute_resource_contexts(1, &context, 0);
        device.release_resource_context(context);
    }
    // The proxy still holds the render data gathered since its last hand-over, which no state
    // command will pick up.
    p.proxy->render_data_commands().release();
    m_allocator.make_delete(p.render_world);
    m_allocator.make_delete(p.proxy);
    // register_world took this row from the manager. Without a manager the id is just 0 and there
    // is nothing to give back.
    if (m_resource_streaming_manager)
        m_resource_streaming_manager->release_row(p.streaming_id);
}

void RenderInterface::post_render_variable(RenderVariableCommand &command)
{
    // With rendering off the change is applied on the calling thread, before this returns.
    if (!m_rendering_enabled) {
        apply_render_variable(command);
        return;
    }
    // Copies the pointers, not what they point to: the caller's command may go out of scope after
    // the post, but the strings and the value must live until the renderer applies them.
    SetRenderVariablePayload payload{command.name, command.text, command.value, command.table};
    post(RENDER_COMMAND_SET_RENDER_VARIABLE, &payload, sizeof payload);
}

void RenderInterface::set_render_variable_text(u32 table, const char *name, const char *text)
{
    // Name and text are copied to the heap because the caller's buffers may be gone when the
    // renderer reads them. A null argument becomes an empty string, so a null text pointer in a
    // command means that it carries a value instead.
    RenderVariableCommand command{m_allocator.make_new<DynamicString>(m_allocator, name ? name : ""),
                                  m_allocator.make_new<DynamicString>(m_allocator, text ? text : ""), nullptr,
                                  table};
    post_render_variable(command);
}

void RenderInterface::set_render_variable(u32 table, const char *name, const ConstConfigValue &value)
{
    RenderVariableCommand command{m_allocator.make_new<DynamicString>(m_allocator, name ? name : ""), nullptr,
                                  m_allocator.make_new<ConstConfigValue>(value), table};
    post_render_variable(command);
}

RenderVariable *RenderInterface::render_variable(u32 table, const char *name)
{
    wait_for_fence(insert_fence());
    // Table 0 searches the caps, any other number the settings. A null name is looked up as the
    // empty string.
    return (table ? render_settings() : render_caps()).find(IdString32(name ? name : "").id);
}

void RenderInterface::registered_command(u32 kind, const char *command)
{
    CommandHandlerEntry entry{nullptr, nullptr};
    {
        // The entry is copied under the lock and called after the lock is released, so a handler
        // never runs with it held.
        ScopedCriticalSection guard(m_command_handler_lock);
        u32 index = kind - FIRST_REGISTERED_RENDER_COMMAND;
        // A kind below the first registered one makes the unsigned index wrap round, so the kind
        // is tested before the index counts. For example, the first kind plus 2 gives index 2 and
        // needs at least 3 entries in the table.
        if (kind >= FIRST_REGISTERED_RENDER_COMMAND && index < m_command_handlers.size())
            entry = m_command_handlers[index];
    }
    // Covers a kind outside the table as well as an entry whose function is null.
    if (!entry.function) {
        log_error("RenderInterface", format_message("No handler for render command kind %u; ignored", kind));
        return;
    }
    // The handler gets the payload in place, just past the header, and has to know its layout from
    // the kind.
    entry.function(entry.user_data, kind, command + RENDER_COMMAND_HEADER_SIZE);
}

} // namespace ironfern
