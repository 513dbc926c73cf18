// The engine executable: installs the crash handlers, brings the global allocators up, runs the engine with the
// command line and takes everything down again in reverse. The exit code is the engine's.
//   ironfern --data-dir <game data> [options]      ironfern --version
// With IRONFERN_PRESENT_PNG=<folder> in the environment, every frame a swap chain presents is written into that
// folder as a PNG file (frame_000001.png on), not shown: the pictures of a run without a display.
#include "application/application_run.h"
#include "application/crash_handlers.h"
#include "foundation/memory.h"
#include "platform/d3d11/dxgi_settings.h"

#include <cstdlib>

int main(int argc, char **argv)
{
    // Linux shows no critical-error dialogs and has no per-process DPI switch: nothing to set before the handlers.
    ironfern::install_crash_handlers();
    ironfern::memory_startup();
    if (const char *folder = std::getenv("IRONFERN_PRESENT_PNG"); folder && *folder) {
        ironfern::dxgi_settings().sink = ironfern::PresentSinkKind::png;
        ironfern::dxgi_settings().png_directory = folder;
    }
    int exit_code = ironfern::application_run(argc, argv, ironfern::make_default_game);
    ironfern::memory_shutdown();
    ironfern::remove_crash_handlers();
    return exit_code;
}
