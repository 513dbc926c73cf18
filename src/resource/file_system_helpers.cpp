/*
 * Builds larger file operations from the basic ones of a file system: making chains of
 * directories, filtered listing and walking, copying through stream buffers, and replacing a file
 * while keeping its old content as a backup. The copy helpers stack up, from copy_stream through
 * copy_file to the directory variants, and replace_file falls back on copy_file when a link cannot
 * be made. Scratch strings live in a TempAllocator local to each call, while listings append to
 * the caller's array without clearing it. The shared state is the step hook and its user pointer.
 */
#include "resource/file_system_helpers.h"

#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "os/durable_file.h"
#include "os/file_io.h"
#include "resource/path.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace ironfern {

namespace file_system_helpers_detail {

std::atomic<ReplaceFileStepHook> g_replace_file_step_hook{nullptr};
std::atomic<void *> g_replace_file_step_user{nullptr};

// Without a hook the replacement goes on. A hook that answers false makes replace_file return
// right after the named step, with the disk left as that step left it.
bool replace_step_done(ReplaceFileStep step)
{
    ReplaceFileStepHook hook = g_replace_file_step_hook.load();
    return !hook || hook(step, g_replace_file_step_user.load());
}

// For file systems without local paths: the old file is moved to the backup and put back when the replacement
// cannot take its place. The backup stays.
const char *replace_by_renames(WritableFileSystem &file_system, const char *target, const char *replacement,
                               const char *backup)
{
    // rename refuses an existing destination, so an earlier backup has to go before the target can
    // take its name.
    if (file_system.exists(backup))
        file_system.remove(backup);
    if (file_system.exists(target))
        file_system.rename(target, backup);
    // The one result that is reported. If moving the target away failed, the target still holds
    // its name, so this rename is refused and the old file stays in place.
    const char *error = file_system.rename(replacement, target);
    if (error)
        file_system.rename(backup, target);
    return error;
}

// A null filter keeps everything. The filter receives the directory and the bare entry name, not
// the joined path.
bool keeps(FileFilter filter, void *user, bool is_directory, const char *directory, const char *name)
{
    return !filter || filter(is_directory, directory, name, user);
}

void append_string(Array<DynamicString> &out, const char *text)
{
    out.resize(out.size() + 1);
    out.back().assign(text);
}

void list_kept(FileSystem &file_system, const char *directory, Array<DynamicString> &out, FileFilter filter, void *user,
               bool as_paths)
{
    TempAllocator ta;
    Array<DynamicString> names(ta);
    file_system.list(directory, names);
    for (const DynamicString &name : names) {
        DynamicString full = path_join(directory, name.c_str(), ta);
        // Listed names are relative to the directory, so the query needs the joined path. An entry
        // whose kind cannot be determined, for example one deleted since the listing, is left out
        // without an error.
        BoolOrError is_directory = file_system.is_directory(full.c_str());
        if (is_directory.error || !keeps(filter, user, is_directory.value, directory, name.c_str()))
            continue;
        append_string(out, as_paths ? full.c_str() : name.c_str());
    }
}

} // namespace file_system_helpers_detail

void create_directories(WritableFileSystem &file_system, const char *path)
{
    if (file_system.exists(path))
        return;
    // The recursion ends at the first ancestor that exists or at the empty path. With only `a`
    // present, `a/b/c` makes `a/b` first and then `a/b/c`.
    if (*path) {
        TempAllocator ta;
        DynamicString parent = path_directory(path, ta);
        create_directories(file_system, parent.c_str());
    }
    // The result is dropped; callers notice a failure when they next try to create something
    // there.
    file_system.make_directory(path);
}

void create_parent_directories(WritableFileSystem &file_system, const char *path)
{
    TempAllocator ta;
    DynamicString parent = path_directory(path, ta);
    create_directories(file_system, parent.c_str());
}

void list_filtered(FileSystem &file_system, const char *directory, Array<DynamicString> &out, FileFilter filter,
                   void *user)
{
    file_system_helpers_detail::list_kept(file_system, directory, out, filter, user, false);
}

void list_filtered_paths(FileSystem &file_system, const char *directory, Array<DynamicString> &out, FileFilter filter,
                         void *user)
{
    file_system_helpers_detail::list_kept(file_system, directory, out, filter, user, true);
}

void walk(FileSystem &file_system, const char *directory, Array<DynamicString> &out, FileFilter filter, void *user,
          bool keep_directories)
{
    using namespace file_system_helpers_detail;
    TempAllocator ta;
    Array<DynamicString> names(ta);
    file_system.list(directory, names);
    for (const DynamicString &name : names) {
        DynamicString full = path_join(directory, name.c_str(), ta);
        BoolOrError is_directory = file_system.is_directory(full.c_str());
        // Rejecting a directory prunes its whole subtree: the filter is not asked about anything
        // below it.
        if (is_directory.error || !keeps(filter, user, is_directory.value, directory, name.c_str()))
            continue;
        if (is_directory.value) {
            // Affects the output alone, since the descent happens either way. A kept directory
            // precedes its contents in out.
            if (keep_directories)
                append_string(out, full.c_str());
            walk(file_system, full.c_str(), out, filter, user, keep_directories);
        } else {
            append_string(out, full.c_str());
        }
    }
}

bool copy_stream(InputStream &input, OutputStream &output)
{
    // Copies from the current position, not from the start. The comparison keeps the unsigned
    // subtraction from wrapping when the position is past the size.
    u64 left = input.size() > input.position() ? input.size() - input.position() : 0;
    while (left > 0) {
        if (input.available() == 0) {
            input.refill(1);
            // The input ended before its size said it would: stop rather than wait for bytes that never come.
            if (input.available() == 0)
                return false;
        }
        if (output.space() == 0) {
            // A full output buffer is flushed to make room; if that frees nothing the copy ends,
            // as the loop could not advance.
            output.flush();
            if (output.space() == 0)
                return false;
        }
        if (output.failed())
            return false;
        // The largest run both buffers can handle, capped by what is left: 4096 available, 1000 of
        // space and 600 left copy 600 bytes.
        u64 k = input.available() < output.space() ? input.available() : output.space();
        if (k > left)
            k = left;
        std::memcpy(output.cursor(), input.cursor(), k);
        output.advance(u32(k));
        input.advance(u32(k));
        left -= k;
    }
    // The last bytes may still sit in the output's buffer, so success here is not final until the
    // caller has closed the stream.
    return !output.failed();
}

bool copy_file(FileSystem &source, const char *source_name, WritableFileSystem &target, const char *target_name)
{
    TempAllocator ta;
    InputStreamOrError input = source.open_input(source_name, ta, false);
    if (!input.stream)
        return false;
    // Opened after the source, because opening truncates: a source that cannot be opened leaves an
    // existing target untouched.
    OutputStreamOrError output = target.open_output(target_name, ta, false);
    if (!output.stream)
        return false;
    bool copied = copy_stream(*input.stream, *output.stream);
    // Kept apart from the return expression so that the output is closed even when the copy
    // failed.
    bool closed = output.stream->close();
    return copied && closed;
}

bool copy_file_to_directory(FileSystem &source, const char *source_path, WritableFileSystem &target,
                            const char *target_directory)
{
    create_directories(target, target_directory);
    TempAllocator ta;
    DynamicString target_path = path_join(target_directory, path_file_name_start(source_path), ta);
    return copy_file(source, source_path, target, target_path.c_str());
}

bool copy_files(FileSystem &source, const char *source_directory, const Array<DynamicString> &names,
                WritableFileSystem &target, const char *target_directory)
{
    bool all = true;
    for (const DynamicString &name : names) {
        TempAllocator ta;
        DynamicString from = path_join(source_directory, name.c_str(), ta);
        DynamicString to = path_join(target_directory, name.c_str(), ta);
        // Names may contain directories: `a/b.txt` copied to `out` needs `out/a` first.
        create_parent_directories(target, to.c_str());
        // copy_file stands on the left of && so that one failure does not keep the remaining files
        // from being copied; the answer still ends up false.
        all = copy_file(source, from.c_str(), target, to.c_str()) && all;
    }
    return all;
}

void set_replace_file_step_hook(ReplaceFileStepHook hook, void *user)
{
    // Stored before the hook, so a thread that sees a newly set hook does not pair it with the
    // user pointer from before this call.
    file_system_helpers_detail::g_replace_file_step_user.store(user);
    file_system_helpers_detail::g_replace_file_step_hook.store(hook);
}

const char *replace_file(WritableFileSystem &file_system, const char *target, const char *replacement,
                         const char *backup)
{
    using namespace file_system_helpers_detail;
    TempAllocator ta;
    DynamicString target_path(ta), replacement_path(ta), backup_path(ta);
    // One name without a local path is enough to choose the renames, because the steps below work
    // on paths of the operating system.
    if (!file_system.local_path(target, target_path) || !file_system.local_path(replacement, replacement_path) ||
        !file_system.local_path(backup, backup_path))
        return replace_by_renames(file_system, target, replacement, backup);

    // The new file's bytes reach the device before any name points at them.
    OpenedFile file = open_file(replacement_path.c_str(), FileOpenMode::READ);
    if (file.descriptor == NO_FILE_DESCRIPTOR)
        return format_message("Cannot open `%s` to replace `%s`: %s", replacement_path.c_str(), target_path.c_str(),
                              system_error_text(file.error));
    int error = sync_descriptor(file.descriptor);
    close_file_descriptor(file.descriptor);
    // Up to here neither the target nor the backup has been touched.
    if (error)
        return format_message("Cannot sync `%s`: %s", replacement_path.c_str(), system_error_text(error));
    if (!replace_step_done(ReplaceFileStep::SYNC_REPLACEMENT))
        return "replace_file stopped by its step hook";

    // The backup is a second name of the old file, not the old file moved away: the target never goes missing.
    FileStatus status;
    // With no target there is nothing to keep, and a backup from an earlier replacement stays
    // where it is.
    if (path_status(target_path.c_str(), status) == 0) {
        // A link cannot be made over an existing name. Until the next step succeeds there is no
        // backup, but the target is still in place.
        remove_file_path(backup_path.c_str());
        if (!replace_step_done(ReplaceFileStep::REMOVE_BACKUP))
            return "replace_file stopped by its step hook";
        error = link_path(target_path.c_str(), backup_path.c_str());
        // These errors mean that a link is not possible here (not supported or permitted, another
        // device, too many links), so the content is copied instead. copy_file answers just true
        // or false, hence the general EIO.
        if (error == EPERM || error == EOPNOTSUPP || error == EXDEV || error == EMLINK)
            error = copy_file(file_system, target, file_system, backup) ? 0 : EIO;
        if (error)
            return format_message("Cannot keep `%s` as `%s`: %s", target_path.c_str(), backup_path.c_str(),
                                  system_error_text(error));
        if (!replace_step_done(ReplaceFileStep::LINK_BACKUP))
            return "replace_file stopped by its step hook";
    }

    // Once this succeeds the target names the new file, so an error returned by a later step does
    // not mean that the old content is still there.
    error = replace_path(replacement_path.c_str(), target_path.c_str());
    if (error)
        return format_message("Error renaming `%s` to `%s`: %i", replacement_path.c_str(), target_path.c_str(), error);
    if (!replace_step_done(ReplaceFileStep::REPLACE_TARGET))
        return "replace_file stopped by its step hook";

    // Until the directory is synced the rename may not survive a power loss.
    DynamicString directory = path_directory(target_path.c_str(), ta);
    // A bare file name has an empty directory part, which stands for the current directory.
    error = sync_directory_path(directory.length() ? directory.c_str() : ".");
    if (error)
        return format_message("Cannot sync the directory of `%s`: %s", target_path.c_str(), system_error_text(error));
    if (!replace_step_done(ReplaceFileStep::SYNC_DIRECTORY))
        return "replace_file stopped by its step hook";
    return nullptr;
}

} // namespace ironfern
