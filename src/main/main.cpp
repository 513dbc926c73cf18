// The engine executable: installs the crash handlers, brings the global allocators up, runs the engine with the
// command line and takes everything down again in reverse. The exit code is the engine's.
//   ironfern --data-dir <game data> [options]      ironfern --version
#include "application/application_run.h"
#include "application/crash_handlers.h"
#include "foundation/memory.h"

int main(int argc, char **argv)
{
    // Linux shows no critical-error dialogs and has no per-process DPI switch: nothing to set before the handlers.
    ironfern::install_crash_handlers();
    ironfern::memory_startup();
    int exit_code = ironfern::application_run(argc, argv, ironfern::make_default_game);
    ironfern::memory_shutdown();
    ironfern::remove_crash_handlers();
    return exit_code;
}
