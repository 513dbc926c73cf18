// The engine's command line: the input is the arguments after the program path, separated by NUL bytes. Every
// string the options hold must be readable to its end, every list as long as its count, and nothing at or after a
// "--" argument may change the options. "--toolchain" would read a file named by the input; the toolchain
// configuration has a target of its own, so it is renamed here.
#include "application/application_options.h"
#include "fuzz_target.h"

#include <cstring>
#include <string>
#include <vector>

namespace command_line_fuzz {

using namespace ironfern;
constexpr const char *NAME = "command_line";

// Every string of the options, as one text, to compare two parses and to touch every byte.
std::string summary(const ApplicationOptions &o)
{
    std::string out;
    auto text = [&](const char *s) {
        out += s ? s : "(null)";
        out += '\n';
    };
    auto list = [&](char **items, u32 count) {
        FUZZ_CHECK(NAME, count == 0 || items != nullptr);
        for (u32 i = 0; i < count; ++i)
            text(items[i]);
    };
    const CoreOptions &c = o.core;
    for (const char *s : {c.data_dir, c.bundle_dir, c.data_url, c.bundle_url, c.ini, c.renderer})
        text(s);
    list(c.plugin_dirs, c.plugin_dir_count);
    list(c.lua, c.lua_count);
    const CompileOptions &k = o.compile;
    for (const char *s : {k.source_dir, k.data_dir, k.editor_dir, k.bundle_dir, k.compile_for})
        text(s);
    list(k.map_names, k.map_count);
    list(k.map_paths, k.map_count);
    list(k.resource_flags_true, k.resource_flag_true_count);
    list(k.resource_flags_false, k.resource_flag_false_count);
    list(k.ignore_patterns, k.ignore_pattern_count);
    text(o.tests.only_test);
    text(o.asset_server.secret);
    text(o.editor.editor_ini);
    FUZZ_CHECK(NAME, o.file_server.host_count <= MAX_FILE_SERVER_HOSTS);
    list(const_cast<char **>(o.file_server.hosts), o.file_server.host_count);
    for (const char *s : {o.file_server.secret, o.file_server.data_dir, o.file_server.file_cache_dir,
                          o.file_server.install_dir})
        text(s);
    for (const char *s : {o.platform_directories.obb_dir, o.platform_directories.cache_dir,
                          o.platform_directories.persistent_cache_dir, o.platform_directories.save_dir})
        text(s);
    const WindowOptions &w = o.window;
    out += std::to_string(o.ports.port) + ' ' + std::to_string(o.ports.port_min) + ' ' +
           std::to_string(o.ports.port_max) + ' ' + std::to_string(w.rect_x) + ' ' + std::to_string(w.rect_y) + ' ' +
           std::to_string(w.rect_width) + ' ' + std::to_string(w.rect_height) + ' ' + std::to_string(c.rendering) +
           std::to_string(o.hold) + std::to_string(o.version) + std::to_string(w.console);
    return out;
}

std::string parse(std::vector<std::string> arguments)
{
    std::vector<char *> pointers;
    for (std::string &a : arguments)
        pointers.push_back(a.data());
    ApplicationOptions options;
    parse_application_options(options, u32(pointers.size()), pointers.data());
    return summary(options);
}

} // namespace command_line_fuzz

IRONFERN_FUZZ_TARGET(command_line)
{
    using namespace command_line_fuzz;
    std::vector<std::string> arguments{"ironfern"};
    const char *text = reinterpret_cast<const char *>(data);
    for (size_t start = 0; start < size && arguments.size() < 64;) {
        const void *nul = std::memchr(text + start, 0, size - start);
        size_t end = nul ? size_t(static_cast<const char *>(nul) - text) : size;
        arguments.emplace_back(text + start, end - start);
        if (arguments.back() == "--toolchain")
            arguments.back() = "--toolchain-off";
        start = end + 1;
    }
    const std::string whole = parse(arguments);
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] != "--")
            continue;
        // What follows "--" is the game's: changing it changes nothing of the engine's.
        std::vector<std::string> changed(arguments.begin(), arguments.begin() + long(i) + 1);
        changed.push_back("--port");
        changed.push_back("1");
        FUZZ_CHECK(NAME, parse(changed) == parse(std::vector<std::string>(arguments.begin(),
                                                                            arguments.begin() + long(i) + 1)));
        break;
    }
}
