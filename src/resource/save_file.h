// Puts a save file's bytes in place so that a crash, a full disk or a failed rename at any moment leaves a
// complete name.sav behind: the bytes go to name.new, every write is checked and the file synced; then name.old
// becomes a second name (a hard link, or a synced copy) of the current name.sav, name.new is renamed over name.sav
// in one atomic step and the directory is synced. On failure name.new is removed and name.sav is left as it was.
// Failures are logged under "Save". Any thread; two writers of the same name at once are the caller's error.
//   if (!write_save_file(allocator, directory, "slot1", record, size)) { /* IRONFERN_SAVEDATA_IO_ERROR */ }
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;

// The file operations of write_save_file, in the order it performs them.
enum class SaveFileStep : u32 {
    OPEN_NEW,
    WRITE_NEW,
    SYNC_NEW,
    CLOSE_NEW,
    REMOVE_OLD,     // only when name.sav exists
    LINK_OLD,       // only when name.sav exists
    REPLACE_SAVE,
    SYNC_DIRECTORY,
    COUNT,
};

// directory as the save system's file system roots it ("" is the working directory); name is already checked.
// allocator holds the file names while the save runs.
bool write_save_file(Allocator &allocator, const char *directory, const char *name, const void *bytes, u32 size);

// For tests: called after each successful step; answering false abandons the save right there, as if the process
// had died (nothing is cleaned up, write_save_file answers false). One process-wide hook; null removes it.
using SaveFileStepHook = bool (*)(SaveFileStep step, void *user);
void set_save_file_step_hook(SaveFileStepHook hook, void *user);

} // namespace ironfern
