// Operations built on any file system's interface: creating directory chains, filtered and recursive listings,
// copying files and streams, and replacing a file through a backup. They add no state and may run on any thread
// that may use the file systems involved.
// Failure: copies answer false and log nothing themselves (a stream that could not write has logged its cause);
// replace_file answers the error text of the step that failed, null when the replacement is in place (and synced).
// Directory creation ignores errors (a later open reports the missing directory).
#pragma once

#include "foundation/dynamic_string.h"
#include "resource/file_system.h"

namespace ironfern {

// Whether an entry (directory/name) is kept; user is the caller's pointer. A null filter keeps everything.
using FileFilter = bool (*)(bool is_directory, const char *directory, const char *name, void *user);

// Creates path and every missing directory above it.
void create_directories(WritableFileSystem &file_system, const char *path);
// Creates the directories above path (the directory a file is about to be written into).
void create_parent_directories(WritableFileSystem &file_system, const char *path);

// Appends the names (not paths) of directory's entries that filter keeps, in listing order; entries whose
// is_directory check fails are skipped.
void list_filtered(FileSystem &file_system, const char *directory, Array<DynamicString> &out, FileFilter filter,
                   void *user);
// As list_filtered, each kept name joined to directory.
void list_filtered_paths(FileSystem &file_system, const char *directory, Array<DynamicString> &out, FileFilter filter,
                         void *user);
// Appends the paths of every file below directory that filter keeps, descending into the directories it keeps;
// those directories themselves are appended (before their contents) only with keep_directories.
void walk(FileSystem &file_system, const char *directory, Array<DynamicString> &out, FileFilter filter, void *user,
          bool keep_directories);

// Copies every byte from input's position to its end into output. False when the input ended early or output
// failed; what was copied stays copied.
bool copy_stream(InputStream &input, OutputStream &output);
// True when the whole file arrived: both opened, every byte copied and the target closed without error.
bool copy_file(FileSystem &source, const char *source_name, WritableFileSystem &target, const char *target_name);
// Copies source_path into target_directory (created when missing) under its file name.
bool copy_file_to_directory(FileSystem &source, const char *source_path, WritableFileSystem &target,
                            const char *target_directory);
// Copies source_directory/name to target_directory/name for every name, creating the target directories. True
// when every file was copied.
bool copy_files(FileSystem &source, const char *source_directory, const Array<DynamicString> &names,
                WritableFileSystem &target, const char *target_directory);

// Puts replacement (a complete file) in the place of target so that a crash or power loss at any moment leaves
// target whole, old or new: the replacement is synced, the old target gets backup as a second name (the previous
// backup is removed first), the replacement is renamed over target in one step and the directory is synced. The
// backup stays. A file system without local paths gets the plain renames (old target to backup, replacement to
// target, backup put back on failure). Answers the error text of the step that failed, null on success; on
// failure target is still the old file.
const char *replace_file(WritableFileSystem &file_system, const char *target, const char *replacement,
                         const char *backup);

// The steps of replace_file on local files, for tests: a hook that answers false stops replace_file right after
// the step, leaving the files as a crash there would.
enum class ReplaceFileStep : u32 {
    SYNC_REPLACEMENT,
    REMOVE_BACKUP,
    LINK_BACKUP,
    REPLACE_TARGET,
    SYNC_DIRECTORY,
    COUNT
};
using ReplaceFileStepHook = bool (*)(ReplaceFileStep step, void *user);
void set_replace_file_step_hook(ReplaceFileStepHook hook, void *user);

} // namespace ironfern
