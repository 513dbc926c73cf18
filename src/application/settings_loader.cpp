/*
 * Reads a settings file and the files its INCLUDE members name into one ConfigValue tree, then
 * compiles the tree into a blob. read_one_file parses a file and calls process_includes, which
 * calls include_file, which comes back to read_one_file for the next file. One ReadState passes
 * through this recursion and carries the cycle check and the read budget. Failures travel up as
 * false with the text in out_error; only load_settings turns them into the fatal error box.
 */
#include "application/settings_loader.h"

#include "application/fatal_error_box.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/hash_map.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/murmur_hash.h"
#include "resource/file_system.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {

namespace settings_loader_detail {

// Files whose reading is under way, by the hash of their path text: meeting one again means a cycle.
using InProgressSet = HashSet<u64>;

// Files one load may read, includes at every depth counted. A list may name a file many times and the files it
// names may do the same, so a few kilobytes of settings could otherwise ask for billions of reads.
constexpr u32 MAX_FILE_READS = 4096;

// Lives for one read_settings_file call, so the main settings and the editor settings each start
// with a full budget and an empty set.
struct ReadState {
    explicit ReadState(Allocator &allocator) : in_progress(allocator) {}
    InProgressSet in_progress;
    u32 reads_left = MAX_FILE_READS;
};

bool read_one_file(FileSystem &file_system, const char *path, ConfigValue &out, ReadState &state,
                   DynamicString &out_error);

// Names in INCLUDE carry no extension: "common" opens "common.ini".
bool include_file(FileSystem &file_system, const char *name, ConfigValue &target, ReadState &state,
                  DynamicString &out_error)
{
    Allocator &allocator = *target.allocator();
    DynamicString path(allocator, name);
    path.replace_range(path.length(), 0, ".ini");
    u64 key = murmur_hash_64(path.c_str(), i32(path.length()), 0);
    // A cycle is logged and skipped, not failed: if settings.ini includes "a" and a.ini includes
    // "settings", the inner include adds nothing and the load goes on.
    if (state.in_progress.has(key)) {
        log_error("Application", format_message("Include cycle at `%s`", path.c_str()));
        return true;
    }
    ConfigValue included(allocator);
    if (!read_one_file(file_system, path.c_str(), included, state, out_error))
        return false;
    // The included file has had its own includes resolved by now, so what is merged in is
    // complete.
    target.merge(included);
    return true;
}

// Handles the INCLUDE of this object first, then those of nested objects, each merging into the
// object that holds it. Arrays are not searched for objects with includes.
bool process_includes(FileSystem &file_system, ConfigValue &value, ReadState &state,
                      DynamicString &out_error)
{
    if (!value.is_object())
        return true;
    if (const ConfigValue *member = value.find_member("INCLUDE")) {
        // Taken out first: merging may move the object's slots, and the list must not be merged back in.
        ConfigValue includes(*member);
        value.object()->remove("INCLUDE");
        if (includes.is_array()) {
            for (u32 i = 0; i < includes.array_size(); ++i) {
                const ConfigValue &element = (*includes.array())[i];
                if (!element.is_string()) {
                    log_warning("Application", format_message("INCLUDE element %u is not a string; skipped", i));
                    continue;
                }
                if (!include_file(file_system, element.c_str(), value, state, out_error))
                    return false;
            }
        } else if (includes.is_string()) {
            if (!include_file(file_system, includes.c_str(), value, state, out_error))
                return false;
        } else {
            log_warning("Application", "INCLUDE is neither a string nor an array; ignored");
        }
    }
    // Fetched after the merges, which may have moved the slots. The recursion below changes only
    // the child values, so this reference and the slot count stay good during the loop.
    ConfigObject &object = *value.object();
    for (u32 slot = 0; slot < object.slot_count(); ++slot) {
        if (object.slot_in_use(slot) && object.value(slot).is_object() &&
            !process_includes(file_system, object.value(slot), state, out_error))
            return false;
    }
    return true;
}

bool read_one_file(FileSystem &file_system, const char *path, ConfigValue &out, ReadState &state,
                   DynamicString &out_error)
{
    Allocator &allocator = *out.allocator();
    // Tested before the decrement: 4096 reads pass and the next one fails the whole load.
    if (state.reads_left == 0) {
        out_error.assign(format_message("Settings file `%s`: more than %u settings files read; INCLUDE lists name "
                                        "files over and over",
                                        path, MAX_FILE_READS));
        return false;
    }
    --state.reads_left;
    u64 key = murmur_hash_64(path, i32(std::strlen(path)), 0);
    // Must be in the set before process_includes runs, or a file including itself would not be
    // noticed.
    state.in_progress.insert(key);
    InputStreamOrError opened = file_system.open_input(path, allocator, false);
    if (opened.error) {
        out_error.assign(format_message("Cannot open settings file `%s`: %s", path, opened.error));
        return false;
    }
    StreamReader reader(allocator, opened.stream);
    DynamicString text(allocator);
    reader.read_remaining_text(text);
    if (reader.failed()) {
        out_error.assign(format_message("Cannot read settings file `%s`", path));
        return false;
    }
    if (const char *error = config_text_parse(text.c_str(), text.length(), out)) {
        out_error.assign(format_message("Settings file `%s`: %s", path, error));
        return false;
    }
    bool ok = process_includes(file_system, out, state, out_error);
    // Taken out once the file is done, so two files may both include a third without it counting
    // as a cycle. The error returns above leave the key in, which does not matter because a
    // failure ends the whole load.
    state.in_progress.remove(key);
    return ok;
}

} // namespace settings_loader_detail

bool read_settings_file(FileSystem &file_system, const char *path, ConfigValue &out, DynamicString &out_error)
{
    settings_loader_detail::ReadState state(*default_allocator());
    return settings_loader_detail::read_one_file(file_system, path, out, state, out_error);
}

// Use out_settings only when this returns true: boot_package is already written when a later step
// fails.
bool try_load_settings(FileSystem &file_system, const char *settings_path, const char *editor_path,
                       Allocator &allocator, LoadedSettings &out_settings, DynamicString &out_error)
{
    ConfigValue settings(*default_allocator());
    if (!read_settings_file(file_system, settings_path, settings, out_error))
        return false;
    // A file whose root is no object counts as empty settings, so the lookup and the merge below
    // have an object to work on.
    if (!settings.is_object())
        settings.set_object(0);
    // Read before the editor file is merged, so a "boot_package" there does not change this id. A
    // missing or non-string value gives the id of the empty string.
    const ConfigValue *boot = settings.find_member("boot_package");
    out_settings.boot_package = IdString64(boot && boot->is_string() ? boot->c_str() : "");
    if (editor_path && *editor_path) {
        ConfigValue editor(*default_allocator());
        if (!read_settings_file(file_system, editor_path, editor, out_error))
            return false;
        settings.merge(editor);
    }
    // The blob comes from the caller's allocator, while the trees it is built from use the default
    // one and are freed on return.
    out_settings.blob = config_to_blob(allocator, settings);
    if (!out_settings.blob.blob) {
        out_error.assign(format_message("Settings file `%s` could not be compiled", settings_path));
        return false;
    }
    return true;
}

LoadedSettings load_settings(FileSystem &file_system, const char *settings_path, const char *editor_path,
                             Allocator &allocator)
{
    LoadedSettings loaded;
    DynamicString error(*default_allocator());
    if (!try_load_settings(file_system, settings_path, editor_path, allocator, loaded, error))
        fatal_error_box("%s", error.c_str());
    return loaded;
}

} // namespace ironfern
