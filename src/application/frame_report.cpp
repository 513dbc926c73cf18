/*
 * Turns the totals gathered over a run into averages per frame and shares of the frame, then logs
 * them as one message. Asking for the report and writing it are separate: log() does not look at
 * the environment, so the caller has to check requested() itself.
 */
#include "application/frame_report.h"

#include "foundation/log.h"

#include <cstdlib>
#include <cstring>

namespace ironfern {

bool FrameReport::requested()
{
    const char *value = std::getenv("IRONFERN_FRAME_REPORT");
    // Unset, empty and exactly "0" mean no; any other text means yes, even "00" or "false".
    return value && *value && std::strcmp(value, "0") != 0;
}

void FrameReport::log() const
{
    // Rules out both divisors used below: the frame count here and the frame time in share().
    if (frames == 0 || frame_seconds <= 0.0)
        return;
    // Turns total seconds into milliseconds a frame: with 10 frames the factor is 100, so 0.042 s
    // in total becomes 4.2 ms.
    const f64 per_frame = 1000.0 / f64(frames);
    const f64 frame = frame_seconds * per_frame, game = game_seconds * per_frame,
              render_world = render_world_seconds * per_frame, game_cpu = game_cpu_seconds * per_frame,
              render_world_cpu = render_world_cpu_seconds * per_frame, game_wait = game_wait_seconds * per_frame;
    // The renderer thread runs beside the main thread: what it spends on world views may overlap the game's part.
    f64 rest = frame - game - render_world;
    // With a 4 ms frame, 3 ms of game and 2 ms of render world, the rest would be -1 ms. It is
    // shown as 0, and the shares then add up to more than 100 %.
    if (rest < 0.0)
        rest = 0.0;
    const auto share = [&](f64 ms) { return 100.0 * ms / frame; };
    log_info("Application",
             format_message("Frame report: %u frames, %.2f ms a frame: game %.2f ms (%.1f %%), render world %.2f ms "
                            "(%.1f %%), device and the rest %.2f ms (%.1f %%), the game's calls in render fences and "
                            "display changes %.2f ms (%.1f %%) of it; CPU time on their threads: game %.2f ms "
                            "(%.1f %%), render world %.2f ms (%.1f %%)",
                            frames, frame, game, share(game), render_world, share(render_world), rest, share(rest),
                            game_wait, share(game_wait), game_cpu, share(game_cpu), render_world_cpu,
                            share(render_world_cpu)));
}

} // namespace ironfern
