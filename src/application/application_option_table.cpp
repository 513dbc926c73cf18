/*
 * Holds the command-line options as one constant table and turns it into text in two forms:
 * Markdown table rows and the --help screen. Both writers walk the table up to the entry with a
 * null name, sort entries with is_heading and not_used_yet, and send their text through append,
 * which carries the running length from call to call. The first append that does not fit makes the
 * writer return at once, so the caller gets a shortened text rather than one with gaps. Nothing
 * outside the caller's buffer is changed.
 */
#include "application/application_option_table.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ironfern {

// "Read, not used yet" marks options whose feature (the compiler, the file and asset servers, console platforms,
// the test runner) is not part of this run-time: they are parsed and kept, and change nothing today.
const ApplicationOptionDoc APPLICATION_OPTION_TABLE[] = {
    // Where the game's data comes from.
    {"Where the game's data comes from", nullptr, nullptr},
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
    {"How the engine runs", nullptr, nullptr},
    {"--no-rendering", "", "Runs without a window or rendering (headless), for tests and servers."},
    {"--help", "", "Prints these options, grouped, and exits 0 (`-h` does the same)."},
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
    {"The window", nullptr, nullptr},
    {"--no-console", "", "Opens no console window for the log (the log still goes to standard error)."},
    {"--disable-default-window", "", "Opens no main window; the game makes its own."},
    {"--viewport-provider", "", "Makes the main window a hidden viewport that only draws for an editor."},
    {"--window", "<handle>", "Opens the main window inside the native window with that handle."},
    {"--rect", "<x> <y> <width> <height>", "The main window's place and size."},
    {"--no-raw-input", "", "Reads the mouse through ordinary window events instead of raw motion."},
    // Network ports of the console connection.
    {"The development console", nullptr, nullptr},
    {"--port", "<number>", "Read, not used yet: the development console's port (default 14030)."},
    {"--port-min", "<number>", "Read, not used yet (default 14000)."},
    {"--port-max", "<number>", "Read, not used yet (default 14030)."},
    {"--wait", "<seconds>", "Read, not used yet (a wait for the development console)."},
    {"--wait-after-error", "<seconds>", "Read, not used yet (default 2)."},
    // The data compiler, the file and asset servers, the test runner: tools outside this run-time.
    {"The data compiler, the file and asset servers, the test runner", nullptr, nullptr},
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

namespace application_option_table_detail {

// A switch without a value has "" as its argument, so null is free to mark a heading. The end
// entry has a null argument too and would pass as a heading, which is why the loops test the name
// first.
bool is_heading(const ApplicationOptionDoc &entry) { return entry.argument == nullptr; }

// An array rather than a pointer, so that sizeof gives the text's size: 18 characters plus the
// terminator. Summaries must start with exactly this text to be listed as unused; a changed
// wording in the table moves the option among those in use.
const char NOT_USED_YET[] = "Read, not used yet";

// Needs an entry with a summary: a heading's is null and strncmp may not be given that, so callers
// ask is_heading first.
bool not_used_yet(const ApplicationOptionDoc &entry)
{
    // Compares the first 18 characters without the terminator, so whatever follows them, be it a
    // full stop, a colon or a bracket, still matches.
    return std::strncmp(entry.summary, NOT_USED_YET, sizeof NOT_USED_YET - 1) == 0;
}

// Appends formatted text at length; false (the text cut and ended) when capacity is short.
bool append(char *out, u32 capacity, u32 &length, const char *format, ...)
{
    // Room left, the terminator included. At 0, vsnprintf writes nothing and just reports the
    // length it would have needed, which the check below treats as a cut.
    const u32 left = capacity > length ? capacity - length : 0;
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(out + length, left, format, args);
    va_end(args);
    // vsnprintf answers the full length without the terminator, so a result equal to left is
    // already a cut: with 10 bytes left and 10 characters to write, 9 are stored. The negative
    // case (a formatting error) is tested first because the cast would turn it into a huge number.
    if (written < 0 || u32(written) >= left) {
        // After a cut, length is the index of the last byte, where the terminator stands: 15 for a
        // capacity of 16. A capacity of 0 has no such byte and keeps 0 instead of wrapping.
        length = capacity ? capacity - 1 : 0;
        return false;
    }
    // The terminator is not counted, so the next append starts on top of it and the pieces join
    // into one string.
    length += u32(written);
    return true;
}

// One help line: the option and its argument in a column, then the summary without Markdown's backticks.
bool append_help_line(char *out, u32 capacity, u32 &length, const ApplicationOptionDoc &option)
{
    char summary[512];
    u32 n = 0;
    // The n + 1 keeps one byte for the terminator, so at most 511 characters are kept and a longer
    // summary is cut. Backticks are dropped before they count towards that limit.
    for (const char *c = option.summary; *c && n + 1 < sizeof summary; ++c)
        if (*c != '`')
            summary[n++] = *c;
    summary[n] = 0;
    char usage[96];
    // The space is put in just for an option with an argument: "--data-dir <folder>", but "--help"
    // with nothing after it. A usage text over 95 characters would be cut by snprintf.
    std::snprintf(usage, sizeof usage, "%s%s%s", option.name, option.argument[0] ? " " : "", option.argument);
    // The column is 34 wide because the longest usage in the table, "--compile-ignore-pattern
    // <pattern>", has exactly 34 characters. A longer one would not be cut but would push its
    // summary to the right, out of line with the others.
    return append(out, capacity, length, "  %-34s %s\n", usage, summary);
}

} // namespace application_option_table_detail

// Writing starts at out[0], so earlier text in the buffer is replaced. The result leaves out the
// terminator; a result of capacity - 1 means either a cut or a text that fitted exactly, and the
// two cannot be told apart.
u32 application_option_table_markdown(char *out, u32 capacity)
{
    namespace d = application_option_table_detail;
    // Ends the buffer before the loop, so that it holds a valid empty string even if no row is
    // written. A capacity of 0 leaves out untouched.
    u32 length = 0;
    if (capacity)
        out[0] = 0;
    for (const ApplicationOptionDoc *option = APPLICATION_OPTION_TABLE; option->name; ++option) {
        if (d::is_heading(*option))
            continue;
        // The summary goes in as it stands, backticks included, since the output is Markdown. A
        // vertical bar in a table text would start a new column here, because nothing escapes it.
        if (!d::append(out, capacity, length, "| `%s%s%s` | %s |\n", option->name, option->argument[0] ? " " : "",
                       option->argument, option->summary))
            return length;
    }
    return length;
}

// Goes over the table twice, first for the options in use and then for the unused ones, so the
// second list follows the first whatever the order inside the groups.
u32 application_option_table_help(char *out, u32 capacity)
{
    namespace d = application_option_table_detail;
    u32 length = 0;
    if (capacity)
        out[0] = 0;
    if (!d::append(out, capacity, length,
                   "Usage: ironfern [options]\n"
                   "Runs a game built by data_tool. Options may come in any order; docs/command-line.md has more.\n"))
        return length;
    // The options in use, under their group's heading (a group whose options are all unused is left out here).
    const char *heading = nullptr;
    // A heading is not printed when it is met but kept until an option in use follows it. The
    // development console's group has none, so its heading is replaced by the next one without
    // being printed; the last group's is still waiting when the loop ends.
    for (const ApplicationOptionDoc *option = APPLICATION_OPTION_TABLE; option->name; ++option) {
        if (d::is_heading(*option)) {
            heading = option->name;
            continue;
        }
        if (d::not_used_yet(*option))
            continue;
        if (heading && !d::append(out, capacity, length, "\n%s:\n", heading))
            return length;
        // Cleared once printed, so the group's further options do not repeat it.
        heading = nullptr;
        if (!d::append_help_line(out, capacity, length, *option))
            return length;
    }
    // Then, apart, the ones the engine accepts but whose feature is not built: they change nothing today.
    if (!d::append(out, capacity, length, "\nRead, not used yet (accepted; their features are not built):\n"))
        return length;
    // The order of the tests matters: is_heading keeps not_used_yet away from a null summary, and
    // the line is appended just for an entry that passed both. The return is therefore reached by
    // a failed append alone, not by a skipped entry.
    for (const ApplicationOptionDoc *option = APPLICATION_OPTION_TABLE; option->name; ++option)
        if (!d::is_heading(*option) && d::not_used_yet(*option) && !d::append_help_line(out, capacity, length, *option))
            return length;
    return length;
}

} // namespace ironfern
