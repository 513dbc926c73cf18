// Reads the engine's settings at start-up: the settings file with every file it names under "INCLUDE" (merged
// member by member, the included file winning, a later include over an earlier one, at any depth; include paths
// are relative to the file system's root, ".ini" always appended), optionally an editor file merged over all of
// it, compiled into the constant settings blob. The boot package name is taken before the editor file is merged,
// so that file cannot change it. An include cycle is logged ("Application") and the repeated file skipped; a load
// that would read more than 4096 files (INCLUDE lists naming files over and over) fails naming the file.
// A file that cannot be read or parsed is fatal in load_settings; read_settings_file answers false with the reason.
// Start-up thread only; the blob belongs to the caller's allocator.
#pragma once

#include "foundation/compiled_settings.h"
#include "foundation/id_string.h"

namespace ironfern {

class ConfigValue;
class DynamicString;
class FileSystem;

// Reads path and its includes into out (built on out's allocator). False with out_error naming the file and the
// cause; out then holds whatever was read and is the caller's to release.
bool read_settings_file(FileSystem &file_system, const char *path, ConfigValue &out, DynamicString &out_error);

struct LoadedSettings {
    ConfigBlob blob;
    IdString64 boot_package;
};

// The whole start-up read: false with out_error when a file could not be read or parsed, or the tree could not be
// compiled. editor_path may be null or empty.
bool try_load_settings(FileSystem &file_system, const char *settings_path, const char *editor_path,
                       Allocator &allocator, LoadedSettings &out_settings, DynamicString &out_error);

// As try_load_settings; a failure is fatal (the error box names the file and the parser's message).
LoadedSettings load_settings(FileSystem &file_system, const char *settings_path, const char *editor_path,
                             Allocator &allocator);

} // namespace ironfern
