/*
 * Carries out the application calls for scripts and plug-ins by forwarding them to one bound
 * ApplicationHost, held as a plain pointer in g_application. The host must be bound first and stay
 * alive while bound; until then the entries that need it return a fallback or do nothing.
 * Rendering a world stamps it with the current time, and the main-world choice later reads those
 * stamps back. Reading the process arguments needs no host.
 */
#include "plugin/application_c_api.h"

#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "os/process_info.h"
#include "plugin/application_host.h"
#include "render/camera.h"
#include "render/render_interface.h"
#include "render/shading_environment.h"
#include "render/viewport.h"
#include "world/world.h"

#include <cstring>

namespace ironfern {
namespace application_c_api_detail {

ApplicationHost *g_application = nullptr;

const char CATEGORY[] = "Application";
const u32 ARGV_HEAD_SIZE = sizeof(ApplicationArgv);
const u32 ARGV_POINTER_SIZE = sizeof(char *);

} // namespace application_c_api_detail

namespace acd = application_c_api_detail;

void bind_application_c_api(ApplicationHost *application)
{
    // Only the pointer is stored, so the caller keeps ownership; passing null unbinds the host.
    acd::g_application = application;
}

ApplicationHost *application_c_api_application()
{
    return acd::g_application;
}

u32 application_c_api_argv(ApplicationArgv *out, u32 size)
{
    // Declared before the array that allocates from it, so it is destroyed after it.
    TempAllocator scratch;
    Array<char> text(scratch);
    // The first call passes no buffer and only asks for the length; the second fills an array of
    // that size.
    const u64 length = read_process_arguments(nullptr, 0);
    text.resize(u32(length < 0x7fffffffu ? length : 0x7fffffffu));
    const u64 read = read_process_arguments(text.data(), text.size());
    // Clamped to the buffer, since the length answered may exceed what was asked for.
    text.resize(u32(read < text.size() ? read : text.size()));
    // The last argument normally ends in a NUL; one cut off without it still counts.
    if (text.size() && text[text.size() - 1] != '\0')
        text.push_back('\0');

    // Arguments are stored from the first on while they fit; the count says how many made it.
    u64 needed = acd::ARGV_HEAD_SIZE;
    u32 fitting = 0;
    // Once set, full stays set: a short argument after one that did not fit is not stored, so the
    // stored ones are an unbroken run from the first.
    bool full = !out;
    for (u32 at = 0; at < text.size();) {
        // Each argument costs its text, the NUL and one pointer. With 8-byte pointers and a
        // 16-byte head, "app" and "-x" need 16 + 12 + 11 = 39 bytes; a buffer of 30 holds only
        // "app", yet 39 is returned.
        const u32 cost = u32(std::strlen(text.data() + at)) + 1 + acd::ARGV_POINTER_SIZE;
        full = full || needed + cost > size;
        needed += cost;
        if (!full)
            ++fitting;
        // The pointer's share is taken off again, because only the text and its NUL occupy the
        // source.
        at += cost - acd::ARGV_POINTER_SIZE;
    }
    // A buffer too small for the head is left untouched; one that holds just the head gets a count
    // of 0.
    if (out && size >= acd::ARGV_HEAD_SIZE) {
        u8 *const buffer = reinterpret_cast<u8 *>(out);
        char **pointers = reinterpret_cast<char **>(buffer + acd::ARGV_HEAD_SIZE);
        // Texts start after exactly the pointers that will be written, which is why fitting must
        // be final before copying begins. In the 30-byte example the pointer takes bytes 16 to 23
        // and the text 24 to 27.
        char *texts = reinterpret_cast<char *>(buffer + acd::ARGV_HEAD_SIZE + u64(fitting) * acd::ARGV_POINTER_SIZE);
        u32 at = 0;
        for (u32 i = 0; i < fitting; ++i) {
            const u32 cost_text = u32(std::strlen(text.data() + at)) + 1;
            std::memcpy(texts, text.data() + at, cost_text);
            pointers[i] = texts;
            texts += cost_text;
            at += cost_text;
        }
        out->count = fitting;
        out->arguments = pointers;
    }
    // The sum is kept in 64 bits and saturates here, so a huge total cannot wrap to a small size.
    return needed < 0xffffffffu ? u32(needed) : 0xffffffffu;
}

const char *application_c_api_build()
{
    return "release";
}

const char *application_c_api_build_identifier()
{
    const char *revision = acd::g_application ? acd::g_application->build_revision() : nullptr;
    // Callers can rely on 40 characters: a missing revision or one of another length becomes
    // zeros. The digits themselves are not checked.
    return revision && std::strlen(revision) == 40 ? revision : "0000000000000000000000000000000000000000";
}

const char *application_c_api_platform()
{
    return "win32";
}

const char *application_c_api_sysinfo()
{
    return acd::g_application ? acd::g_application->system_report() : "";
}

void application_c_api_default_world_config(WorldConfig *config)
{
    if (!config)
        return;
    *config = acd::g_application ? acd::g_application->default_world_config() : WorldConfig{};
}

World *application_c_api_new_world(const WorldConfig *config)
{
    ApplicationHost *application = acd::g_application;
    // The new world runs in the script environment bound at the time of the call.
    return application ? application->create_world(application->script_environment(), config) : nullptr;
}

void application_c_api_release_world(World *world)
{
    if (acd::g_application && world)
        acd::g_application->destroy_world(world);
}

u32 application_c_api_num_worlds()
{
    return acd::g_application ? acd::g_application->world_count() : 0;
}

World *application_c_api_world(u32 index)
{
    ApplicationHost *application = acd::g_application;
    return application && index < application->world_count() ? application->world(index) : nullptr;
}

i32 choose_main_world(const f64 *last_render_times, const u32 *unit_counts, u32 count)
{
    // Starting from time 0 and count 0 makes a never-rendered world need at least one unit to win.
    // The strict comparisons keep the earlier world on a full tie. With times 0, 2.5, 2.5 and
    // units 9, 3, 4, the choice moves from index 0 to 1 by time, then to 2 by units.
    i32 best = -1;
    f64 best_time = 0.0;
    u32 best_count = 0;
    for (u32 i = 0; i < count; ++i) {
        const f64 time = last_render_times[i];
        if (time > best_time || (time == best_time && unit_counts[i] > best_count)) {
            best = i32(i);
            best_time = time;
            best_count = unit_counts[i];
        }
    }
    return best;
}

World *application_c_api_main_world()
{
    ApplicationHost *application = acd::g_application;
    if (!application)
        return nullptr;
    TempAllocator scratch;
    Array<f64> times(scratch);
    Array<u32> counts(scratch);
    // Both lists are filled in world order, so the chosen index can be passed straight back to
    // world().
    for (u32 i = 0; i < application->world_count(); ++i) {
        times.push_back(application->world(i)->last_render_clock());
        counts.push_back(application->world(i)->unit_count());
    }
    const i32 best = choose_main_world(times.data(), counts.data(), times.size());
    return best < 0 ? nullptr : application->world(u32(best));
}

void application_c_api_render_world(World *world, Camera *camera, ShadingEnvironment *shading_environment,
                                    Viewport *viewport, Window *window)
{
    ApplicationHost *application = acd::g_application;
    if (!application || !world)
        return;
    const u32 swap_chain = window ? u32(application->swap_chain_of_window(window)) : 0u;
    // The camera's node places the view; without a camera the last pose stays.
    world->set_last_render(camera ? camera->world_pose() : *world->camera_pose(), application->total_time());
    // Checked only after the pose and time are stored, so a call made while rendering is off still
    // counts when the main world is chosen.
    RenderInterface *render_interface = application->render_interface();
    if (!render_interface)
        return;
    // Mid-frame: the frame's own hand-over already stepped the world's render side.
    render_interface->render_world(world, world->time(), world->render_delta_time(), 1);
    // Unregistered objects have no render side: the view then uses the default camera, or draws nothing.
    const auto handle_of = [](i32 handle) { return handle < 0 ? 0xffffffffu : u32(handle); };
    // A null object and one with a negative handle both become 0xffffffff.
    render_interface->render_world_view(world, camera ? handle_of(camera->handle) : 0xffffffffu,
                                        viewport ? handle_of(viewport->handle) : 0xffffffffu,
                                        shading_environment ? handle_of(shading_environment->handle) : 0xffffffffu,
                                        swap_chain);
}

void application_c_api_quit(i32 code)
{
    // Logged before the host is checked, so the message appears even when there is nothing to
    // stop.
    log_info(acd::CATEGORY, "C API signals application exit.");
    if (acd::g_application)
        acd::g_application->request_exit(code);
}

const void *application_c_api_settings()
{
    return acd::g_application ? acd::g_application->settings_blob() : nullptr;
}

f64 application_c_api_time_since_launch()
{
    return acd::g_application ? acd::g_application->total_time() : 0.0;
}

} // namespace ironfern
