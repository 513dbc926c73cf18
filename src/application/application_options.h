// The engine's parsed command line, built once by parse_application_options before anything else of the engine
// runs and read, unchanged, by the Application. Every string and pointer array lives in the options' own arena
// ("application_options") and dies with the object; some values point straight into the argument array, which
// must outlive the options (the single-dash rule also rewrites its elements). Options are looked up by name, so
// unknown ones are ignored and order does not matter; "--" ends the engine's options. The only messages are the
// single-dash warning and the preferred port (category "ApplicationOptions"); "--secret" is never logged.
//   ApplicationOptions options;  parse_application_options(options, argc, argv);
#pragma once

#include "foundation/proxy_allocator.h"
#include "foundation/static_allocator.h"

namespace ironfern {

inline constexpr i32 DEFAULT_PORT = 14030;
inline constexpr i32 DEFAULT_PORT_MIN = 14000;
inline constexpr i32 DEFAULT_PORT_MAX = 14030;
inline constexpr u32 FILE_SERVER_PORT = 14032;
inline constexpr u32 MAX_FILE_SERVER_HOSTS = 8;

struct CoreOptions {
    char *data_dir;
    char *bundle_dir;
    char *data_url;
    char *bundle_url;
    char *ini; // settings file name, ".ini" included
    bool rendering;
    char *renderer;
    bool silent_mode;
    bool crash_dump;
    bool log_callstack_modules;
    u32 init_mode; // 0: boot at the end of initialisation, 1: deferred boot
    u32 plugin_dir_count;
    char **plugin_dirs;
    u32 lua_count;
    char **lua;
};

struct PortOptions {
    i32 port;
    i32 port_min;
    i32 port_max;
    bool wait_for_debugger;
    f32 wait;
    f32 wait_after_error;
};

struct CompileOptions {
    bool compile;
    char *source_dir;
    u32 map_count;
    char **map_names;
    char **map_paths;
    char *data_dir;
    char *editor_dir;
    char *bundle_dir;
    char *compile_for;
    bool continue_option;
    bool enable_remote_cache;
    bool parallel;
    bool strip_debug;
    bool verify_deterministic;
    u32 resource_flag_true_count;
    char **resource_flags_true;
    u32 resource_flag_false_count;
    char **resource_flags_false;
    u32 ignore_pattern_count;
    char **ignore_patterns;
};

struct TestOptions {
    u32 duration_unit; // 0 none, 1 minutes, 2 hours
    char *only_test;
    bool use_hard_asserts;
    bool test_disk;
    bool test_network;
    bool test_network_external_urls;
};

struct AssetServerOptions {
    bool enabled;
    u32 port;
    char *secret;
};

struct EditorOptions {
    char *editor_ini;
    bool pumped;
    i32 session_id;
};

struct FileServerOptions {
    char *hosts[MAX_FILE_SERVER_HOSTS];
    u32 host_count;
    u32 port;
    char *secret;
    char *data_dir;
    char *file_cache_dir;
    bool clear_file_cache;
    bool warm_file_cache;
    char *install_dir;
};

struct PlatformDirectoryOptions {
    bool apk_assets;
    bool apk_ext_assets;
    char *obb_dir;
    char *cache_dir;
    char *persistent_cache_dir;
    char *save_dir;
};

struct WindowOptions {
    bool default_window;
    bool viewport_provider;
    i32 rect_x, rect_y, rect_width, rect_height;
    u64 parent_window; // a native window handle
    bool console;
    bool raw_input;
};

class ApplicationOptions {
public:
    // Builds the allocators; every group zeroed. The default allocator must exist.
    ApplicationOptions();
    ApplicationOptions(const ApplicationOptions &) = delete;
    ApplicationOptions &operator=(const ApplicationOptions &) = delete;
    ~ApplicationOptions();

    ProxyAllocator allocator;
    StaticAllocator arena;
    CoreOptions core;
    PortOptions ports;
    CompileOptions compile;
    bool hold;
    bool help; // --help or -h: the options are printed and the run ends
    bool version;
    bool dump_physics_metadata;
    bool thumbnail_server;
    bool run_unit_tests;
    TestOptions tests;
    AssetServerOptions asset_server;
    EditorOptions editor;
    FileServerOptions file_server;
    PlatformDirectoryOptions platform_directories;
    WindowOptions window;
};

// Fills options (freshly constructed) from the argument array; argument 0 is the program path.
void parse_application_options(ApplicationOptions &options, u32 argument_count, char **arguments);

// Set by "--full-dump"; lives outside the options because the crash handler reads it.
bool full_dump_requested();
void set_full_dump_requested(bool requested);

} // namespace ironfern
