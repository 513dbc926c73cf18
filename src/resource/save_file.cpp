/*
 * Replaces a save through a chain of file operations, in which the new bytes are complete and
 * synced under another name before the current save is touched. After an operation succeeds, its
 * step is reported to an optional hook, and a false answer ends the save at that point. The two
 * ways of stopping differ: a failed operation is logged and its unfinished new file removed, while
 * a stop by the hook closes the open descriptor but leaves the files as they are. The hook and its
 * user pointer are the only state shared between calls.
 */
#include "resource/save_file.h"

#include "foundation/dynamic_string.h"
#include "foundation/log.h"
#include "os/durable_file.h"
#include "os/file_io.h"
#include "resource/path.h"

#include <atomic>
#include <cerrno>

namespace ironfern {

namespace {

std::atomic<SaveFileStepHook> g_save_file_step_hook{nullptr};
std::atomic<void *> g_save_file_step_user{nullptr};

// True means carry on, which is also the answer when no hook is set.
bool save_file_step_done(SaveFileStep step)
{
    SaveFileStepHook hook = g_save_file_step_hook.load();
    return !hook || hook(step, g_save_file_step_user.load());
}

const char *save_file_error_text(const char *path, int error)
{
    return format_message("%s: %s", path, system_error_text(error));
}

// A synced copy of from at to (which must not exist yet), for file systems that refuse hard links.
int copy_save_file(const char *from, const char *to)
{
    OpenedFile source = open_file(from, FileOpenMode::READ);
    if (source.descriptor == NO_FILE_DESCRIPTOR)
        return source.error;
    OpenedFile target = open_file(to, FileOpenMode::WRITE_TRUNCATE);
    if (target.descriptor == NO_FILE_DESCRIPTOR) {
        close_file_descriptor(source.descriptor);
        return target.error;
    }
    u8 buffer[16384];
    int error = 0;
    for (;;) {
        // With full reads, a file of 40,000 bytes passes as 16,384, 16,384 and 7,232 bytes; the
        // next read gives 0 and ends the loop with error still 0.
        u64 n = read_descriptor(source.descriptor, buffer, sizeof(buffer), &error);
        if (error || n == 0)
            break;
        if (write_descriptor(target.descriptor, buffer, n, &error) != n) {
            // A write may come up short without an error code; EIO keeps a truncated copy from
            // being reported as success.
            if (!error)
                error = EIO;
            break;
        }
    }
    if (!error)
        error = sync_descriptor(target.descriptor);
    close_file_descriptor(source.descriptor);
    close_file_descriptor(target.descriptor);
    // A partial copy must not stay behind under the backup's name.
    if (error)
        remove_file_path(to);
    return error;
}

// The extension joins the name before the directory does, so the empty name gives "directory/.sav".
struct SavePaths {
    // Directory "saves" and name "slot1" give saves/slot1.sav, .new and .old. All three share one
    // directory, so the renames stay within it and a single directory sync covers them.
    SavePaths(Allocator &allocator, const char *directory, const char *name)
        : sav(path_join(directory, format_message("%s.sav", name), allocator)),
          fresh(path_join(directory, format_message("%s.new", name), allocator)),
          old(path_join(directory, format_message("%s.old", name), allocator))
    {
    }
    DynamicString sav, fresh, old;
};

} // namespace

void set_save_file_step_hook(SaveFileStepHook hook, void *user)
{
    // Stored before the hook, so a thread that sees the new hook finds its user pointer already in
    // place.
    g_save_file_step_user.store(user);
    g_save_file_step_hook.store(hook);
}

bool write_save_file(Allocator &allocator, const char *directory, const char *name, const void *bytes, u32 size)
{
    SavePaths paths(allocator, directory, name);

    OpenedFile file = open_file(paths.fresh.c_str(), FileOpenMode::WRITE_TRUNCATE);
    if (file.descriptor == NO_FILE_DESCRIPTOR) {
        log_info("Save", format_message("Failed to open new save file: `%s`",
                                        save_file_error_text(paths.fresh.c_str(), file.error)));
        return false;
    }
    if (!save_file_step_done(SaveFileStep::OPEN_NEW)) {
        close_file_descriptor(file.descriptor);
        return false;
    }

    // A short write (a full disk) or a failed sync must never let the partial file replace the save.
    int error = 0;
    // Only chooses the word "write" or "sync" in the log message; both failures are cleaned up
    // alike.
    SaveFileStep failed_step = SaveFileStep::WRITE_NEW;
    if (write_descriptor(file.descriptor, bytes, size, &error) != size) {
        if (!error)
            error = EIO;
    } else if (!save_file_step_done(SaveFileStep::WRITE_NEW)) {
        close_file_descriptor(file.descriptor);
        return false;
    } else {
        failed_step = SaveFileStep::SYNC_NEW;
        error = sync_descriptor(file.descriptor);
    }
    if (error) {
        log_error("Save", format_message("Failed to %s new save file: `%s`",
                                         failed_step == SaveFileStep::WRITE_NEW ? "write" : "sync",
                                         save_file_error_text(paths.fresh.c_str(), error)));
        close_file_descriptor(file.descriptor);
        remove_file_path(paths.fresh.c_str());
        return false;
    }
    if (!save_file_step_done(SaveFileStep::SYNC_NEW)) {
        close_file_descriptor(file.descriptor);
        return false;
    }
    close_file_descriptor(file.descriptor);
    if (!save_file_step_done(SaveFileStep::CLOSE_NEW))
        return false;

    FileStatus status;
    // Any nonzero status, as on a first save, goes straight to the replace: no name.old is made
    // and neither of its steps is reported.
    if (path_status(paths.sav.c_str(), status) == 0) {
        // name.old takes a second name of the current save instead of the save being moved away, so that
        // name.sav never goes missing between the two renames.
        remove_file_path(paths.old.c_str());
        if (!save_file_step_done(SaveFileStep::REMOVE_OLD))
            return false;
        // A hard link cannot take over an existing name, hence the removal just before. That
        // removal's result is not checked, because a missing name.old is normal.
        error = link_path(paths.sav.c_str(), paths.old.c_str());
        // These codes mean that a link cannot be made here, for example because the file system
        // has none or the link limit is reached, so a copy serves instead. Other errors end the
        // save.
        if (error == EPERM || error == EOPNOTSUPP || error == EXDEV || error == EMLINK)
            error = copy_save_file(paths.sav.c_str(), paths.old.c_str());
        if (error) {
            log_info("Save", format_message("Failed to rename old save file: `%s`",
                                            save_file_error_text(paths.old.c_str(), error)));
            remove_file_path(paths.fresh.c_str());
            return false;
        }
        if (!save_file_step_done(SaveFileStep::LINK_OLD))
            return false;
    }

    // The rename points name.sav at the new file and does not write into the old one, so name.old
    // keeps the previous bytes even when it is a hard link to them.
    error = replace_path(paths.fresh.c_str(), paths.sav.c_str());
    if (error) {
        log_info("Save", format_message("Failed to rename new save file: `%s`",
                                        save_file_error_text(paths.sav.c_str(), error)));
        // The current save is untouched here, and a name.old made above stays as its second name
        // or copy.
        remove_file_path(paths.fresh.c_str());
        return false;
    }
    if (!save_file_step_done(SaveFileStep::REPLACE_SAVE))
        return false;

    // Until the directory is synced the rename may not survive a power loss; the caller hears about it.
    error = sync_directory_path(directory);
    // By now name.sav already holds the new bytes and nothing is rolled back: false here means the
    // save may not be durable, not that the previous one is still in place.
    if (error) {
        log_error("Save", format_message("Failed to sync save directory: `%s`",
                                         save_file_error_text(directory, error)));
        return false;
    }
    return save_file_step_done(SaveFileStep::SYNC_DIRECTORY);
}

} // namespace ironfern
