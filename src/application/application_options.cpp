/*
 * Turns the program's argument array into a filled ApplicationOptions. parse_application_options
 * first normalizes the dashes in place, then looks for the game's data around the program and in a
 * toolchain project, and hands the result as defaults to one build function per option group.
 * Lookups go through an ArgumentCursor made from the arguments and the options' arena, which holds
 * the copied strings and pointer arrays. The order counts: the core options must be filled before
 * the file server's, which may replace one of their folders. The full-dump request is kept apart,
 * as a process-wide flag.
 */
#include "application/application_options.h"

#include "application/argument_cursor.h"
#include "application/toolchain_project.h"
#include "foundation/array.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "resource/disk_file_system.h"
#include "resource/path.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ironfern {

namespace application_options_detail {

const char *const CATEGORY = "ApplicationOptions";
constexpr u64 ARENA_CHUNK_SIZE = 2048;

// One flag for the whole process, outside ApplicationOptions, so it can be asked for without an
// options object. Relaxed order is enough because no other data is published along with it.
std::atomic<bool> g_full_dump{false};

// The defaults for folders that the command line does not name. discover_directories fills at most
// one of data_dir and bundle_dir; the source folder and the mappings come from the toolchain
// project alone.
struct DiscoveredPaths {
    char *data_dir = nullptr;
    char *bundle_dir = nullptr;
    char *source_dir = nullptr;
    // The length of both arrays below, which run in parallel: mapped_names[i] belongs to
    // mapped_paths[i].
    u32 mapped_count = 0;
    char **mapped_names = nullptr;
    char **mapped_paths = nullptr;
};

// A whole base-10 number that fits into [low, high]; anything else (no digits, trailing text, overflow) keeps the
// fallback rather than wrapping into a different value.
i64 whole_number(const char *text, i64 low, i64 high, i64 fallback)
{
    if (!text || !*text)
        return fallback;
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number look too large.
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    // For "80x" end stops at the x, and for "abc" it stays at the start; both give the fallback.
    // "3000000000" is read without trouble but lies above INT_MAX, so the range test rejects it
    // when an i32 is wanted.
    if (end == text || *end != 0 || errno == ERANGE || value < low || value > high)
        return fallback;
    return value;
}

// The limits passed on are those of an int, so the cast cannot change the value.
i32 whole_i32(const ArgumentCursor &cursor, const char *name, i32 fallback)
{
    return i32(whole_number(argument_after(cursor, name), INT_MIN, INT_MAX, fallback));
}

// The fallback covers a null text alone. Unlike whole_number, this accepts trailing text: strtod
// reads the leading number, so "1.5s" gives 1.5.
f32 real_number(const ArgumentCursor &cursor, const char *name, f32 fallback)
{
    const char *text = argument_after(cursor, name);
    return text ? f32(std::strtod(text, nullptr)) : fallback;
}

// Moves a list gathered in a temporary Array into the arena, so that it lives as long as the
// options. Just the pointers are copied: the strings stay where they are and must live as long. An
// empty list gives null.
char **copy_pointer_array(const ArgumentCursor &cursor, const Array<char *> &values)
{
    if (values.empty())
        return nullptr;
    MemoryBlock block = cursor.arena->allocate(u64(values.size()) * sizeof(char *), alignof(char *));
    if (block.pointer)
        std::memcpy(block.pointer, values.data(), values.size() * sizeof(char *));
    return static_cast<char **>(block.pointer);
}

// Every value of a repeatable option, in command-line order; the values point into the argument array.
char **repeated_values(const ArgumentCursor &cursor, const char *name, u32 &out_count)
{
    Array<char *> values(*default_allocator());
    // The search starts at 1 to pass over the program's own path, which leaves index 0 free to
    // mean that nothing more was found.
    for (u32 i = find_argument(cursor, name, 1); i != 0; i = find_argument(cursor, name, i + 1)) {
        // An option standing last on the command line has no value, so it adds nothing to the
        // list.
        if (i + 1 < cursor.count)
            values.push_back(cursor.arguments[i + 1]);
    }
    out_count = values.size();
    return copy_pointer_array(cursor, values);
}

// Rewrites pointers in the caller's array, turning "-ini" into "--ini". The new strings live in
// the arena, so the array must not be read through after the arena is released.
void apply_single_dash_rule(char **arguments, u32 argument_count, Allocator &arena)
{
    for (u32 i = 0; i < argument_count; ++i) {
        const char *argument = arguments[i];
        // A bare "--" ends the rewriting: everything behind it keeps its spelling.
        if (std::strcmp(argument, "--") == 0)
            return;
        // Left alone are plain values, a lone "-", options that already have two dashes, and
        // negative numbers such as the -10 in "--rect -10 0 800 600". The first test also protects
        // the second: an empty argument has no character at index 1 to look at.
        if (argument[0] != '-' || argument[1] == 0 || argument[1] == '-' || (argument[1] >= '0' && argument[1] <= '9'))
            continue;
        // The one short option people type without thinking: the usual spelling of a request for help.
        if (std::strcmp(argument, "-h") == 0) {
            // sizeof counts the terminator, so 7 bytes are allocated and copied. If the allocation
            // fails, the argument stays "-h".
            if (auto *help = static_cast<char *>(arena.allocate(sizeof "--help", 1).pointer)) {
                std::memcpy(help, "--help", sizeof "--help");
                arguments[i] = help;
            }
            continue;
        }
        log_warning(CATEGORY, "Use double dash (`--`) for command line parameters");
        u64 length = std::strlen(argument);
        // Two bytes more than the length: one for the added dash, one for the terminator. "-ini"
        // has 4 characters and needs 6 bytes.
        auto *rewritten = static_cast<char *>(arena.allocate(length + 2, 1).pointer);
        if (!rewritten)
            continue;
        rewritten[0] = '-';
        // Copies the old text, its own dash and terminator included, behind the new dash.
        std::memcpy(rewritten + 1, argument, length + 1);
        arguments[i] = rewritten;
    }
}

// Takes the first candidate folder that holds either marker file, so the working directory wins
// over the program's folder and its subfolders. Within one folder the database is tried before
// settings.ini, so a folder with both counts as a data folder. With no hit, both results stay
// null.
DiscoveredPaths discover_directories(const ArgumentCursor &cursor, const char *program_path)
{
    Allocator &allocator = *default_allocator();
    DynamicString program_directory = path_directory(program_path ? program_path : "", allocator);
    DynamicString bundled = path_join(program_directory.c_str(), "bundled", allocator);
    DynamicString data = path_join(program_directory.c_str(), "data", allocator);
    // These pointers borrow from the strings above, which must stay alive and unchanged until the
    // loop is done.
    const char *candidates[] = {".", program_directory.c_str(), bundled.c_str(), data.c_str()};
    DiskFileSystem disk("");
    DiscoveredPaths found;
    for (const char *candidate : candidates) {
        DynamicString database = path_join(candidate, "exploded_database.db", allocator);
        if (disk.exists(database.c_str())) {
            // The candidate may point into a local string that ends with this function, so the
            // result needs a copy in the arena.
            found.data_dir = copy_to_arena(cursor, candidate);
            return found;
        }
        DynamicString settings = path_join(candidate, "settings.ini", allocator);
        if (disk.exists(settings.c_str())) {
            found.bundle_dir = copy_to_arena(cursor, candidate);
            return found;
        }
    }
    return found;
}

// Exactly one of the four sources below is used, and they are not mixed. Naming just --bundle-dir,
// for example, also switches off a discovered data_dir, so a database lying near the program
// cannot get in beside the folder asked for.
void build_core_options(const ArgumentCursor &cursor, const DiscoveredPaths &discovered, CoreOptions &core)
{
    // URLs come first: with either one present, --data-dir and --bundle-dir are not read into the
    // core options at all.
    if (has_argument(cursor, "--bundle-url") || has_argument(cursor, "--data-url")) {
        core.bundle_url = argument_value(cursor, "--bundle-url");
        core.data_url = argument_value(cursor, "--data-url");
    } else if (has_argument(cursor, "--data-dir") || has_argument(cursor, "--bundle-dir")) {
        core.data_dir = argument_value(cursor, "--data-dir");
        core.bundle_dir = argument_value(cursor, "--bundle-dir");
    } else if (has_argument(cursor, "--apk-assets") || has_argument(cursor, "--apk-ext-assets")) {
        core.data_dir = nullptr;
        core.bundle_dir = copy_to_arena(cursor, "");
    } else {
        core.data_dir = discovered.data_dir;
        core.bundle_dir = discovered.bundle_dir;
    }
    const char *ini = argument_after(cursor, "--ini");
    core.ini = argument_value_with_extension(cursor, ini ? ini : "settings", ".ini");
    core.rendering = !has_argument(cursor, "--no-rendering");
    // The choice is kept as the option's own spelling, dashes included. D3D12 is tested first,
    // which is what lets it win when both are given.
    if (has_argument(cursor, "--use-d3d12"))
        core.renderer = copy_to_arena(cursor, "--use-d3d12");
    else if (has_argument(cursor, "--use-d3d11"))
        core.renderer = copy_to_arena(cursor, "--use-d3d11");
    else
        core.renderer = copy_to_arena(cursor, "");
    core.silent_mode = has_argument(cursor, "--silent-mode");
    core.crash_dump = has_argument(cursor, "--crash-dump");
    core.log_callstack_modules = has_argument(cursor, "--log-callstack-modules");
    // Parsing can switch the flag on but not off: a later parse without --full-dump leaves an
    // earlier request standing.
    if (has_argument(cursor, "--full-dump"))
        set_full_dump_requested(true);
    // 1 needs --init-deferred without --init-forward; with both or neither the mode is 0, wherever
    // they stand on the command line.
    core.init_mode = has_argument(cursor, "--init-deferred") && !has_argument(cursor, "--init-forward") ? 1 : 0;
    core.plugin_dirs = repeated_values(cursor, "--plugin-dir", core.plugin_dir_count);
    core.lua = repeated_values(cursor, "--lua", core.lua_count);
}

// A port that is not a whole number, such as "80x", keeps its default.
void build_port_options(const ArgumentCursor &cursor, PortOptions &ports)
{
    ports.port = whole_i32(cursor, "--port", DEFAULT_PORT);
    ports.port_min = whole_i32(cursor, "--port-min", DEFAULT_PORT_MIN);
    ports.port_max = whole_i32(cursor, "--port-max", DEFAULT_PORT_MAX);
    ports.wait_for_debugger = has_argument(cursor, "--wait-for-debugger");
    ports.wait = real_number(cursor, "--wait", 0.0f);
    ports.wait_after_error = real_number(cursor, "--wait-after-error", 2.0f);
    log_info(CATEGORY, format_message("preferred port: %i", ports.port));
}

void build_compile_options(const ArgumentCursor &cursor, const DiscoveredPaths &discovered, CompileOptions &compile)
{
    Allocator &allocator = *default_allocator();
    // Naming a toolchain implies both --compile and --continue, so neither has to be given with
    // it.
    bool toolchain = has_argument(cursor, "--toolchain");
    compile.compile = toolchain || has_argument(cursor, "--compile");
    compile.source_dir = has_argument(cursor, "--source-dir") ? argument_value(cursor, "--source-dir")
                                                               : discovered.source_dir;
    compile.data_dir = has_argument(cursor, "--data-dir") ? argument_value(cursor, "--data-dir") : discovered.data_dir;
    // The editor folder is derived from the data folder, whether that was given or discovered: it
    // is the folder named "editor" in the data folder's parent. Without a data folder editor_dir
    // is not set.
    if (compile.data_dir) {
        DynamicString parent = path_directory(compile.data_dir, allocator);
        DynamicString editor = path_join(parent.c_str(), "editor", allocator);
        compile.editor_dir = copy_to_arena(cursor, editor.c_str());
    }
    // The compiler gets a bundle folder just when bundling is asked for; --bundle-dir alone, which
    // the core options do read, has no effect here.
    if (has_argument(cursor, "--bundle")) {
        compile.bundle_dir =
            has_argument(cursor, "--bundle-dir") ? argument_value(cursor, "--bundle-dir") : discovered.bundle_dir;
    }
    const char *platform = argument_after(cursor, "--compile-for");
    compile.compile_for = copy_to_arena(cursor, platform ? platform : "win32");
    compile.continue_option = toolchain || has_argument(cursor, "--continue");
    compile.enable_remote_cache = has_argument(cursor, "--enable-remote-cache");
    compile.parallel = !has_argument(cursor, "--serial-compile");
    compile.strip_debug = has_argument(cursor, "--strip-debug");
    compile.verify_deterministic = has_argument(cursor, "--verify-deterministic");

    // The two lists grow in step, so that the same index pairs a name with its path. The project's
    // mappings come first and the command line's follow; duplicates are kept.
    Array<char *> names(allocator);
    Array<char *> paths(allocator);
    for (u32 i = 0; i < discovered.mapped_count; ++i) {
        names.push_back(discovered.mapped_names[i]);
        paths.push_back(discovered.mapped_paths[i]);
    }
    for (u32 i = find_argument(cursor, "--map-source-dir", 1); i != 0;
         i = find_argument(cursor, "--map-source-dir", i + 1)) {
        // The index i + 2 must exist for both values to be there. Stopping is enough, since a
        // later occurrence would have even fewer arguments behind it.
        if (i + 2 >= cursor.count)
            break; // NAME and DIR are both needed
        // The folder comes second on the command line but first in the path: "--map-source-dir
        // core /src" maps core to the folder core inside /src.
        DynamicString path = path_join(cursor.arguments[i + 2], cursor.arguments[i + 1], allocator);
        names.push_back(cursor.arguments[i + 1]);
        // The joined path is a local string that ends with this pass, so it is copied; the name
        // can go on pointing into the argument array.
        paths.push_back(copy_to_arena(cursor, path.c_str()));
    }
    compile.map_count = names.size();
    compile.map_names = copy_pointer_array(cursor, names);
    compile.map_paths = copy_pointer_array(cursor, paths);
    compile.resource_flags_true = repeated_values(cursor, "--resource-flag-true", compile.resource_flag_true_count);
    compile.resource_flags_false =
        repeated_values(cursor, "--resource-flag-false", compile.resource_flag_false_count);
    compile.ignore_patterns = repeated_values(cursor, "--compile-ignore-pattern", compile.ignore_pattern_count);
}

// Hours win when both units are given; with neither, duration_unit keeps the value it came with.
void build_test_options(const ArgumentCursor &cursor, TestOptions &tests)
{
    if (has_argument(cursor, "--test-for-hours"))
        tests.duration_unit = 2;
    else if (has_argument(cursor, "--test-for-minutes"))
        tests.duration_unit = 1;
    tests.only_test = argument_value(cursor, "--only-test");
    tests.use_hard_asserts = has_argument(cursor, "--use-hard-asserts");
    tests.test_disk = has_argument(cursor, "--test-disk");
    tests.test_network = has_argument(cursor, "--test-network");
    tests.test_network_external_urls = has_argument(cursor, "--test-network-external-urls");
}

// Reads core.bundle_dir and may overwrite a folder in core, so it has to run after
// build_core_options.
void build_file_server_options(const ArgumentCursor &cursor, FileServerOptions &server, CoreOptions &core)
{
    if (const char *list = argument_after(cursor, "--host")) {
        const char *piece = list;
        // Cuts the list at its commas: "a,b" gives "a" up to the comma, then "b" up to the end of
        // the text. Names beyond MAX_FILE_SERVER_HOSTS are dropped, which keeps the writes inside
        // the hosts array.
        while (server.host_count < MAX_FILE_SERVER_HOSTS) {
            const char *comma = std::strchr(piece, ',');
            u32 length = comma ? u32(comma - piece) : u32(std::strlen(piece));
            server.hosts[server.host_count++] = copy_to_arena(cursor, piece, length);
            if (!comma)
                break;
            piece = comma + 1;
        }
    }
    server.secret = argument_value(cursor, "--secret");
    server.data_dir = has_argument(cursor, "--bundle-dir") ? argument_value(cursor, "--bundle-dir")
                                                            : argument_value(cursor, "--data-dir");
    server.port = FILE_SERVER_PORT;
    // The cache and install options count just when both a host and a secret are given. Without
    // them core keeps the folders it already has.
    if (server.host_count == 0 || !server.secret)
        return;
    server.file_cache_dir = argument_value(cursor, "--file-cache-dir");
    // Clearing and warming mean something for a named cache folder alone, so without one both
    // switches are ignored.
    if (server.file_cache_dir) {
        server.clear_file_cache = has_argument(cursor, "--clear-file-cache");
        server.warm_file_cache = has_argument(cursor, "--warm-file-cache");
    }
    server.install_dir = argument_value(cursor, "--install-dir");
    // The install folder takes the place of the folder the game would run from: the bundle folder
    // if core has one, otherwise the data folder.
    if (server.install_dir) {
        if (core.bundle_dir)
            core.bundle_dir = server.install_dir;
        else
            core.data_dir = server.install_dir;
    }
}

void build_window_options(const ArgumentCursor &cursor, WindowOptions &window)
{
    window.default_window = !has_argument(cursor, "--disable-default-window");
    window.viewport_provider = has_argument(cursor, "--viewport-provider");
    // A handle is pointer-sized; a negative number keeps its sign-extended bits.
    window.parent_window = u64(whole_number(argument_after(cursor, "--window"), LLONG_MIN, LLONG_MAX, 0));
    window.console = !has_argument(cursor, "--no-console");
    window.raw_input = !has_argument(cursor, "--no-raw-input");
    // The pointers stand in the order of the values on the command line. All four start at -1,
    // which marks a value that was not given.
    i32 *rect[] = {&window.rect_x, &window.rect_y, &window.rect_width, &window.rect_height};
    for (i32 *value : rect)
        *value = -1;
    // If "--rect 10 20" ends the command line, x and y become 10 and 20 while width and height
    // stay at -1.
    if (u32 i = find_argument(cursor, "--rect", 1)) {
        // Only the values that are there: a short list leaves the rest at -1 instead of reading past the end.
        for (u32 k = 0; k < 4 && i + 1 + k < cursor.count; ++k)
            *rect[k] = i32(std::atoi(cursor.arguments[i + 1 + k]));
    }
}

} // namespace application_options_detail

// The arena draws its chunks from the allocator member, so the allocator has to be constructed
// before it and destroyed after it.
ApplicationOptions::ApplicationOptions()
    : allocator("application_options", *default_allocator(), 1),
      arena("application_options", allocator, application_options_detail::ARENA_CHUNK_SIZE, 1), core(), ports(),
      compile(), hold(false), help(false), version(false), dump_physics_metadata(false), thumbnail_server(false),
      run_unit_tests(false), tests(), asset_server(), editor(), file_server(), platform_directories(), window()
{
}

// Releases the strings and arrays that parsing placed in the arena; pointers to them taken from
// the options must not outlive this object. The body runs before the members are destroyed, so the
// allocator still exists when the chunks go back to it.
ApplicationOptions::~ApplicationOptions()
{
    arena.release_all();
}

// The argument array is changed in place and must outlive the options, because repeated values and
// mapping names point straight into it.
void parse_application_options(ApplicationOptions &options, u32 argument_count, char **arguments)
{
    using namespace application_options_detail;
    // Must come before the lookups, which ask for the spelling with two dashes: "-data-dir" would
    // not be found otherwise.
    apply_single_dash_rule(arguments, argument_count, options.arena);
    ArgumentCursor cursor = make_argument_cursor(arguments, argument_count, options.arena);

    DiscoveredPaths discovered = discover_directories(cursor, argument_count > 0 ? arguments[0] : nullptr);
    ToolchainProject project = toolchain_project_lookup(cursor);
    // A project that names a data folder replaces both discovered folders, even if its own bundle
    // folder is null, so that the two do not come from different places. Without one the result of
    // the folder search stands.
    if (project.data_dir) {
        discovered.data_dir = project.data_dir;
        discovered.bundle_dir = project.bundle_dir;
    }
    discovered.source_dir = project.source_dir;
    discovered.mapped_count = project.mapped_count;
    discovered.mapped_names = project.mapped_names;
    discovered.mapped_paths = project.mapped_paths;

    build_core_options(cursor, discovered, options.core);
    build_port_options(cursor, options.ports);
    build_compile_options(cursor, discovered, options.compile);
    options.hold = has_argument(cursor, "--hold");
    options.help = has_argument(cursor, "--help");
    options.version = has_argument(cursor, "--version");
    options.dump_physics_metadata = has_argument(cursor, "--dump-physics-metadata");
    options.thumbnail_server = has_argument(cursor, "--thumbnail-server");
    options.run_unit_tests = has_argument(cursor, "--run-unit-tests");
    build_test_options(cursor, options.tests);
    options.asset_server.enabled = has_argument(cursor, "--asset-server");
    options.asset_server.port = FILE_SERVER_PORT;
    options.asset_server.secret = argument_value(cursor, "--secret");
    options.editor.editor_ini = argument_value_with_extension(cursor, argument_after(cursor, "--editor-ini"), ".ini");
    options.editor.pumped = has_argument(cursor, "--pumped");
    options.editor.session_id = whole_i32(cursor, "--session-id", 0);
    build_file_server_options(cursor, options.file_server, options.core);
    options.platform_directories.apk_assets = has_argument(cursor, "--apk-assets");
    options.platform_directories.apk_ext_assets = has_argument(cursor, "--apk-ext-assets");
    options.platform_directories.obb_dir = argument_value(cursor, "--obb-dir");
    options.platform_directories.cache_dir = argument_value(cursor, "--cache-dir");
    options.platform_directories.persistent_cache_dir = argument_value(cursor, "--persistent-cache-dir");
    options.platform_directories.save_dir = argument_value(cursor, "--save-dir");
    build_window_options(cursor, options.window);
}

bool full_dump_requested()
{
    return application_options_detail::g_full_dump.load(std::memory_order_relaxed);
}

// Passing false here is the one way to withdraw a request once it has been made.
void set_full_dump_requested(bool requested)
{
    application_options_detail::g_full_dump.store(requested, std::memory_order_relaxed);
}

} // namespace ironfern
