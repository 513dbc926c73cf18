// The frame: one pass of the main loop. Before boot it only advances the start-up packages, within a time budget,
// keeping the windows pumped; in pumped mode without a requested step it only pumps windows; otherwise it runs
// every main-thread service in a fixed order and sleeps off what remains of the throttle. All time is read from
// the process clock (os/clock.h), so tests drive it with a manual clock.
#include "application/application.h"

#include "application/application_options.h"
#include "application/command_window.h"
#include "application/window.h"
#include "entity/data_component.h"
#include "entity/debug_name_component.h"
#include "entity/entity_component_registry.h"
#include "foundation/log.h"
#include "foundation/thread_registry.h"
#include "input/input_manager.h"
#include "network/http_client.h"
#include "os/clock.h"
#include "render/render_interface.h"
#include "resource/resource_manager.h"
#include "resource/resource_package_group.h"
#include "resource/save_system.h"
#include "sound/sonella_system.h"
#include "world/world.h"

namespace ironfern {
namespace application_frame_detail {

const char CATEGORY[] = "Application";

// Seconds from start to now as f32, and start moved to now: one lap of a frame timer.
f32 lap(u64 &start)
{
    u64 now = performance_counter();
    f64 seconds = counter_seconds(start, now);
    start = now;
    return f32(seconds);
}

} // namespace application_frame_detail

namespace fd = application_frame_detail;

bool Application::update()
{
    if (!m_booted)
        return update_loading();
    if (m_options->editor.pumped && !m_pumped_step_requested)
        return update_pumped();
    return update_full();
}

void Application::pump_windows()
{
    for (u32 i = 0; i < m_window_list.window_count(); ++i)
        m_window_list.window(i)->update();
}

void Application::check_close_requests(bool include_command_window)
{
    if (include_command_window && command_window() && quit_requested() && !m_exit_requested) {
        log_info(fd::CATEGORY, "Command window signals application exit.");
        m_exit_requested = true;
    }
    if (m_main_window && m_main_window->is_closing() && !m_exit_requested) {
        log_info(fd::CATEGORY, "Window signals application exit.");
        m_exit_requested = true;
    }
}

bool Application::update_loading()
{
    // Loading can take many frames: the windows stay responsive and a close (window or console) ends the run
    // without booting.
    pump_windows();
    check_close_requests(true);
    if (m_exit_requested)
        return false;

    m_resource_manager->update();
    u64 deadline = performance_counter() + u64(f64(performance_frequency()) * LOADING_BUDGET_SECONDS);
    for (;;) {
        m_package_group->update(1);
        if (m_package_group->is_done()) {
            boot();
            return !m_exit_requested;
        }
        if (performance_counter() > deadline)
            return true;
    }
}

bool Application::update_pumped()
{
    pump_windows();
    // A quit signal must end a pumped run as well: the host may never request another step.
    check_close_requests(true);
    if (!m_pumped_step_requested)
        sleep_milliseconds(1);
    return !m_exit_requested;
}

bool Application::update_full()
{
    m_pumped_step_requested = false;
    u64 frame_start = m_frame_timer;
    m_frame_time = fd::lap(m_frame_timer);
    frame_start = m_frame_timer;
    const u64 report_start = m_frame_report_on ? performance_counter() : 0;
    const u64 render_world_start =
        m_frame_report_on && m_render_interface ? m_render_interface->render_world_ticks() : 0;
    const u64 render_world_cpu_start =
        m_frame_report_on && m_render_interface ? m_render_interface->render_world_cpu_nanoseconds() : 0;
    f64 game_seconds = 0.0;
    f64 game_cpu_seconds = 0.0;
    f64 game_wait_seconds = 0.0;
    // A call into the game, timed for the frame report when it is on. Its time in the render interface's fences and
    // display changes is the renderer's, the device's or the window system's, not the game's: it goes to the rest of
    // the frame, and is reported on its own.
    const auto game_call = [&](auto &&call) {
        if (!m_frame_report_on) {
            call();
            return;
        }
        const CallerWaitTime no_waits;
        const CallerWaitTime &waits = m_render_interface ? m_render_interface->caller_waits() : no_waits;
        const u64 wait_start = waits.ticks;
        const f64 wait_cpu_start = waits.cpu_seconds;
        const u64 start = performance_counter();
        const f64 cpu_start = thread_cpu_seconds();
        call();
        const f64 waited = f64(waits.ticks - wait_start) / f64(performance_frequency());
        game_seconds += counter_seconds(start, performance_counter()) - waited;
        game_cpu_seconds += thread_cpu_seconds() - cpu_start - (waits.cpu_seconds - wait_cpu_start);
        game_wait_seconds += waited;
    };

    pump_windows();
    check_close_requests(false);
    m_thread_registry->announce_names();

    u32 throttle = m_time_step_policy.throttle;
    if (throttle != 0) {
        f32 shortfall = 1.0f / f32(throttle) - m_frame_time;
        m_frame_time += shortfall > 0.0f ? shortfall : 0.0f;
    }
    m_total_time += f64(m_frame_time);
    m_game_step = m_time_step_policy.update(m_frame_time);

    if (m_save_system_made)
        update_save_system();
    if (m_input)
        m_input->update_devices(m_game_step);
    if (m_debug_name_components)
        m_debug_name_components->update();
    if (m_data_components)
        m_data_components->update();
    if (m_entity_component_registry)
        m_entity_component_registry->collect_dead_entities();

    if (m_game)
        game_call([&] { m_game->update(m_game_step); });
    if (m_input)
        m_input->frame_value = 0.0f;

    // Physics is off, so there is no clothing step that would wait for the renderer before the worlds post.
    m_resource_manager->update();

    // Each world's state for the frame, with the time since its last render.
    for (World *world : m_worlds) {
        const f32 time_at_last_render = world->take_time_since_render();
        m_render_interface->render_world(world, time_at_last_render, world->render_delta_time(), 0);
    }
    m_render_interface->post_plugin_render_hook();
    if (m_game)
        game_call([&] { m_game->render(); });
    for (u32 i = 0; i < m_window_list.swap_chain_count(); ++i)
        if (m_window_list.swap_chain(i) >= 0)
            m_render_interface->present(m_window_list.swap_chain(i));
    m_render_interface->render_all_worlds(0);
    for (World *world : m_worlds)
        world->take_time_since_render();
    m_render_interface->frame_update(m_frame_time);
    if (m_http_client)
        m_http_client->update();

    // At most one fence is outstanding: the renderer may still draw the previous frame while this one's game
    // update ran, but not while this one's fence is posted.
    if (m_last_render_fence >= 0)
        m_render_interface->wait_for_fence(m_last_render_fence);
    m_last_render_fence = m_render_interface->insert_fence();

    if (m_sound_system)
        m_sound_system->update(m_frame_time);
    check_close_requests(true);
    if (m_frame_report_on) {
        // The renderer's ticks up to the fence just waited for: the previous frame's views, one frame behind.
        ++m_frame_report.frames;
        m_frame_report.frame_seconds += counter_seconds(report_start, performance_counter());
        m_frame_report.game_seconds += game_seconds;
        m_frame_report.game_cpu_seconds += game_cpu_seconds;
        m_frame_report.game_wait_seconds += game_wait_seconds;
        if (m_render_interface) {
            m_frame_report.render_world_seconds += f64(m_render_interface->render_world_ticks() - render_world_start) /
                                                   f64(performance_frequency());
            m_frame_report.render_world_cpu_seconds +=
                f64(m_render_interface->render_world_cpu_nanoseconds() - render_world_cpu_start) * 1e-9;
        }
    }

    u64 lap_start = frame_start;
    f64 elapsed = f64(fd::lap(lap_start));
    for (;;) {
        throttle = m_time_step_policy.throttle;
        if (throttle == 0)
            break;
        f64 remaining = 1.0 / f64(throttle) - elapsed;
        if (remaining <= 0.0)
            break;
        // Whole milliseconds, but never 0: a zero sleep would spin on the last fraction of a millisecond (and never
        // end on a clock that only moves when slept on).
        u32 milliseconds = u32(remaining * 1000.0);
        sleep_milliseconds(milliseconds ? milliseconds : 1);
        elapsed += f64(fd::lap(lap_start));
    }
    return !m_exit_requested;
}

} // namespace ironfern
