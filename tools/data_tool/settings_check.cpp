/*
 * Checks a settings file in two rounds: first the type of each listed key that is present, then
 * whether the boot package and boot script exist in the source tree and belong together. Both
 * rounds look values up through at_path on the same parsed root and take line numbers from
 * SourceLines over the same text. An unreadable or unparsable file ends the check at once; later
 * faults only clear a flag, so one run prints them all.
 */
#include "settings_check.h"

#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/memory.h"
#include "source_lines.h"

#include <cmath>
#include <cstdio>

namespace ironfern::data_tool {

namespace settings_check_detail {

// Whole is a narrower Number: the parsed value is a number in both cases, and has_kind adds the
// test for a fraction.
enum class Kind { String, Whole, Number, Bool, Object, Array };

// The keys the engine reads from the settings, by path, with the type it reads them as.
struct SettingsKey {
    const char *path;
    Kind kind;
};

// Faults are printed in the order of this table. Parent objects have entries of their own: if
// "physx" is a string, at_path yields null for the keys below it, so the one wrong parent is
// reported and its children are not.
const SettingsKey ENGINE_KEYS[] = {
    {"boot_package", Kind::String},
    {"boot_script", Kind::String},
    {"build", Kind::Whole},
    {"autoload", Kind::Bool},
    {"render_config", Kind::String},
    {"physics_properties", Kind::String},
    {"sonella", Kind::String},
    {"steam", Kind::Object},
    {"steam.enabled", Kind::Bool},
    {"physx", Kind::Object},
    {"physx.apex_lod_resource_budget", Kind::Number},
    {"physx.apex_cloth", Kind::Bool},
    {"physx.step_frequency", Kind::Whole},
    {"physx.max_substeps", Kind::Whole},
    {"physx.async_timestep", Kind::Bool},
    {"physx.swept_integration", Kind::Bool},
    {"physx.cpu_dispatcher_threads", Kind::Whole},
    {"physx.gpu_acceleration", Kind::Bool},
    {"physx.apex_cloth_lod_unit_cost", Kind::Number},
    {"error_levels", Kind::Object},
    {"error_levels.fallback_resource_package", Kind::String},
    {"error_levels.missing_material", Kind::String},
    {"error_levels.missing_resources", Kind::Object},
    {"win32", Kind::Object},
    {"win32.crash_report", Kind::String},
    {"win32.user_settings", Kind::String},
    {"win32.query_performance_counter_affinity_mask", Kind::Whole},
    {"win32.render_config", Kind::String},
    {"win32.window_name", Kind::String},
    {"win32.input", Kind::Object},
    {"win32.save_dir", Kind::String},
    {"win32.renderer", Kind::Object},
    {"win32.renderer.adapter_index", Kind::Whole},
    {"win32.renderer.fullscreen_output", Kind::Whole},
    {"win32.renderer.d3d_debug", Kind::Bool},
    {"win32.renderer.vsync", Kind::Bool},
    {"win32.renderer.disable_implicit_sli", Kind::Bool},
    {"win32.renderer.aspect_ratio", Kind::Number},
    {"win32.renderer.fullscreen", Kind::Bool},
    {"win32.renderer.borderless_fullscreen", Kind::Bool},
    {"win32.renderer.maximized_window", Kind::Bool},
    {"win32.renderer.screen_resolution", Kind::Array},
};

// Gives the wording for the expected half of a type fault; found_words gives the other half.
const char *expected_words(Kind kind)
{
    switch (kind) {
    case Kind::String: return "a string";
    case Kind::Whole: return "a whole number";
    case Kind::Number: return "a number";
    case Kind::Bool: return "true or false";
    case Kind::Object: return "an object";
    case Kind::Array: return "an array";
    }
    return "";
}

// Has no word for a fraction, so 2.5 under a Whole key reads "a whole number, got a number".
const char *found_words(const ConfigValue &value)
{
    if (value.is_bool())
        return "a boolean";
    if (value.is_number())
        return "a number";
    if (value.is_string())
        return "a string";
    if (value.is_array())
        return "an array";
    if (value.is_object())
        return "an object";
    return "null";
}

bool has_kind(const ConfigValue &value, Kind kind)
{
    switch (kind) {
    case Kind::String: return value.is_string();
    // A number is whole when rounding down leaves it unchanged: 60.0 and -1 pass, 2.5 does not.
    // The sign and the size are not checked.
    case Kind::Whole: return value.is_number() && std::floor(value.number()) == value.number();
    case Kind::Number: return value.is_number();
    case Kind::Bool: return value.is_bool();
    case Kind::Object: return value.is_object();
    case Kind::Array: return value.is_array();
    }
    return false;
}

// The value at a dotted path, or null when a step is missing or not an object.
const ConfigValue *at_path(const ConfigValue &root, const std::string &path)
{
    // Takes one key per turn. For "win32.renderer.vsync" the dots are found at 5 and 14, so start
    // moves from 0 to 6 to 15; the last search finds no dot and the loop ends after "vsync".
    const ConfigValue *value = &root;
    size_t start = 0;
    while (value && start <= path.size()) {
        const size_t dot = path.find('.', start);
        const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Null here ends the loop through its condition, so a missing step and a step that is not
        // an object give the same answer.
        value = value->is_object() ? value->find_member(key.c_str()) : nullptr;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return value;
}

} // namespace settings_check_detail

bool check_settings(const std::filesystem::path &source, const SourceTree &tree, std::string &out_boot_package)
{
    namespace d = settings_check_detail;
    // Cleared before the first return, so a caller does not see an old name after a file that
    // cannot be read or parsed.
    out_boot_package.clear();
    const char *FILE_NAME = "settings.ini";
    std::vector<u8> bytes;
    if (!read_file(source / FILE_NAME, bytes)) {
        std::fprintf(stderr, "data_tool: cannot read %s\n", FILE_NAME);
        return false;
    }
    const std::string text(bytes.begin(), bytes.end());
    ConfigValue root(*default_allocator());
    root.set_object(0);
    if (const char *error = config_text_parse(text.c_str(), u32(text.size()), root)) {
        std::fprintf(stderr, "data_tool: %s: %s\n", FILE_NAME, error);
        return false;
    }
    const SourceLines lines(text);
    bool ok = true;
    for (const d::SettingsKey &key : d::ENGINE_KEYS) {
        const ConfigValue *value = d::at_path(root, key.path);
        // An absent key is no fault in this round; the two that must be there are tested
        // separately below.
        if (value && !d::has_kind(*value, key.kind)) {
            std::fprintf(stderr, "data_tool: %s:%u: %s: %s, got %s\n", FILE_NAME, lines.line_of(key.path), key.path,
                         d::expected_words(key.kind), d::found_words(*value));
            ok = false;
        }
    }
    // What the engine cannot start without: a boot package and a boot script, both in the source, the script in
    // the package it boots from.
    const ConfigValue *boot_package = d::at_path(root, "boot_package");
    const ConfigValue *boot_script = d::at_path(root, "boot_script");
    // Settings that include other files may take their boot keys from them: only what this file holds is checked.
    const bool includes = root.find_member("INCLUDE") != nullptr;
    for (const char *key : {"boot_package", "boot_script"}) {
        if (includes)
            break;
        const ConfigValue *value = d::at_path(root, key);
        // Only a missing value or an empty string counts here. A boot key of another type, such as
        // a number, was already reported by the table round and is not reported twice.
        if (!value || (value->is_string() && value->string_length() == 0)) {
            std::fprintf(stderr, "data_tool: %s: %s is missing; the engine boots from it (%s = \"boot\")\n",
                         FILE_NAME, key, key);
            ok = false;
        }
    }
    // Stays null when no package is named or found, which later skips the test that the script is
    // listed in it.
    const SourcePackage *package = nullptr;
    if (boot_package && boot_package->is_string() && boot_package->string_length()) {
        out_boot_package = boot_package->c_str();
        // The pointer leads into tree.packages, so it is good only while the tree is unchanged. If
        // two packages had the same name, the last would be taken.
        for (const SourcePackage &candidate : tree.packages)
            if (candidate.name == out_boot_package)
                package = &candidate;
        if (!package) {
            std::fprintf(stderr, "data_tool: %s:%u: boot_package: no package \"%s\" (no \"%s.package\" in the source)\n",
                         FILE_NAME, lines.line_of("boot_package"), out_boot_package.c_str(), out_boot_package.c_str());
            ok = false;
        }
    }
    if (boot_script && boot_script->is_string() && boot_script->string_length()) {
        const std::string script = boot_script->c_str();
        const u32 line = lines.line_of("boot_script");
        // Resources are looked up by type and name together, so a package or another resource of
        // the same name does not pass for the script.
        if (!tree.resources.count({"lua", script})) {
            std::fprintf(stderr, "data_tool: %s:%u: boot_script: no script \"%s\" (no \"%s.lua\" in the source)\n",
                         FILE_NAME, line, script.c_str(), script.c_str());
            ok = false;
        } else if (package) {
            bool listed = false;
            // Both type and name must match one entry; once listed is true, later entries cannot
            // turn it back.
            for (const auto &[type, name] : package->resources)
                listed = listed || (type == "lua" && name == script);
            if (!listed) {
                std::fprintf(stderr,
                             "data_tool: %s:%u: boot_script: the boot package does not list \"%s.lua\"; add it to "
                             "%s.package\n",
                             FILE_NAME, line, script.c_str(), package->name.c_str());
                ok = false;
            }
        }
    }
    return ok;
}

} // namespace ironfern::data_tool
