#include "application/application_option_table.h"

#include <cstdio>

namespace ironfern {

// "Read, not used yet" marks options whose feature (the compiler, the file and asset servers, console platforms,
// the test runner) is not part of this run-time: they are parsed and kept, and change nothing today.
const ApplicationOptionDoc APPLICATION_OPTION_TABLE[] = {
    // Where the game's data comes from.
    {"--data-dir", "<folder>", "Runs the development database in the folder (`data_tool build --database`)."},
    {"--bundle-dir", "<folder>", "Runs the bundles in the folder (`data_tool build --bundles`)."},
    {"--data-url", "<url>",
     "A development database on a file server; without networking (not built yet) the first read fails and the run "
     "stops."},
    {"--bundle-url", "<url>",
     "Bundles on a file server; without networking (not built yet) the first read fails and the run stops."},
    {"--ini", "<name>", "The settings file to boot from, `<name>.ini` next to the data (default `settings.ini`)."},
    {"--plugin-dir", "<folder>",
     "A folder of plug-ins; may be given several times. The plug-in loader is not built yet: none loads."},
    {"--save-dir", "<folder>", "Read, not used yet: saves go to `save_dir` of settings.ini."},
    {"--apk-assets", "", "Read, not used yet (the data inside an Android package)."},
    {"--apk-ext-assets", "", "Read, not used yet (the data in an Android expansion file)."},
    {"--obb-dir", "<folder>", "Read, not used yet (Android)."},
    {"--cache-dir", "<folder>", "Read, not used yet (Android)."},
    {"--persistent-cache-dir", "<folder>", "Read, not used yet (Android)."},
    // How the engine runs.
    {"--no-rendering", "", "Runs without a window or rendering (headless), for tests and servers."},
    {"--version", "", "Prints `Version: <source revision>` and exits 0."},
    {"--run-unit-tests", "", "Prints `Engine not built with unit test support.` and exits 255."},
    {"--hold", "", "Waits at start-up until a debugger attaches (or the wait box is closed)."},
    {"--wait-for-debugger", "", "Passed to the game's `init`, so that a script can wait for its debugger."},
    {"--init-deferred", "", "Boots the game on the first frame instead of at the end of start-up."},
    {"--init-forward", "", "Boots the game at the end of start-up (the default; wins over `--init-deferred`)."},
    {"--pumped", "", "Runs a frame only when the editor that owns the engine asks for one."},
    {"--editor-ini", "<name>", "An editor's settings file, `<name>.ini`, read over the game's settings."},
    {"--session-id", "<number>", "Read, not used yet (the editor's session number)."},
    {"--thumbnail-server", "", "Runs with a hidden window, to render thumbnails for an editor."},
    {"--lua", "<text>", "Read, not used yet (Lua to run at start-up); may be given several times."},
    {"--use-d3d11", "", "Read, not used yet (the renderer's choice)."},
    {"--use-d3d12", "", "Read, not used yet (the renderer's choice; wins over `--use-d3d11`)."},
    {"--silent-mode", "", "Read, not used yet."},
    {"--crash-dump", "", "Read, not used yet: a crash always writes its report."},
    {"--full-dump", "", "Read, not used yet (crash dumps of the whole process memory)."},
    {"--log-callstack-modules", "", "Read, not used yet."},
    {"--dump-physics-metadata", "", "Read, not used yet."},
    // The window.
    {"--no-console", "", "Opens no console window for the log (the log still goes to standard error)."},
    {"--disable-default-window", "", "Opens no main window; the game makes its own."},
    {"--viewport-provider", "", "Makes the main window a hidden viewport that only draws for an editor."},
    {"--window", "<handle>", "Opens the main window inside the native window with that handle."},
    {"--rect", "<x> <y> <width> <height>", "The main window's place and size."},
    {"--no-raw-input", "", "Reads the mouse through ordinary window events instead of raw motion."},
    // Network ports of the console connection.
    {"--port", "<number>", "Read, not used yet: the development console's port (default 14030)."},
    {"--port-min", "<number>", "Read, not used yet (default 14000)."},
    {"--port-max", "<number>", "Read, not used yet (default 14030)."},
    {"--wait", "<seconds>", "Read, not used yet (a wait for the development console)."},
    {"--wait-after-error", "<seconds>", "Read, not used yet (default 2)."},
    // The data compiler, the file and asset servers, the test runner: tools outside this run-time.
    {"--compile", "", "Read, not used yet: data is built with `data_tool`."},
    {"--toolchain", "<folder>", "Read, not used yet: the toolchain folder whose project names the data folders."},
    {"--source-dir", "<folder>", "Read, not used yet (compiler)."},
    {"--bundle", "", "Read, not used yet (compiler)."},
    {"--compile-for", "<platform>", "Read, not used yet (compiler; default `win32`)."},
    {"--continue", "", "Read, not used yet (compiler)."},
    {"--enable-remote-cache", "", "Read, not used yet (compiler)."},
    {"--serial-compile", "", "Read, not used yet (compiler)."},
    {"--strip-debug", "", "Read, not used yet (compiler)."},
    {"--verify-deterministic", "", "Read, not used yet (compiler)."},
    {"--map-source-dir", "<name> <folder>", "Read, not used yet (compiler); may be given several times."},
    {"--resource-flag-true", "<flag>", "Read, not used yet (compiler); may be given several times."},
    {"--resource-flag-false", "<flag>", "Read, not used yet (compiler); may be given several times."},
    {"--compile-ignore-pattern", "<pattern>", "Read, not used yet (compiler); may be given several times."},
    {"--host", "<host>,<host>...", "Read, not used yet (file server)."},
    {"--secret", "<text>", "Read, not used yet (file and asset servers); never written to the log."},
    {"--file-cache-dir", "<folder>", "Read, not used yet (file server)."},
    {"--clear-file-cache", "", "Read, not used yet (file server)."},
    {"--warm-file-cache", "", "Read, not used yet (file server)."},
    {"--install-dir", "<folder>", "Read, not used yet (file server)."},
    {"--asset-server", "", "Read, not used yet (asset server)."},
    {"--test-for-minutes", "", "Read, not used yet (test runner)."},
    {"--test-for-hours", "", "Read, not used yet (test runner)."},
    {"--only-test", "<name>", "Read, not used yet (test runner)."},
    {"--use-hard-asserts", "", "Read, not used yet (test runner)."},
    {"--test-disk", "", "Read, not used yet (test runner)."},
    {"--test-network", "", "Read, not used yet (test runner)."},
    {"--test-network-external-urls", "", "Read, not used yet (test runner)."},
    {nullptr, nullptr, nullptr},
};

u32 application_option_table_markdown(char *out, u32 capacity)
{
    u32 length = 0;
    for (const ApplicationOptionDoc *option = APPLICATION_OPTION_TABLE; option->name; ++option) {
        const u32 left = capacity > length ? capacity - length : 0;
        const int written = std::snprintf(out + length, left, "| `%s%s%s` | %s |\n", option->name,
                                          option->argument[0] ? " " : "", option->argument, option->summary);
        if (written < 0 || u32(written) >= left)
            return capacity ? capacity - 1 : 0;
        length += u32(written);
    }
    return length;
}

} // namespace ironfern
