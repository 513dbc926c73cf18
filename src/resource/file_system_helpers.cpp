#include "resource/file_system_helpers.h"

#include "foundation/temp_allocator.h"
#include "resource/path.h"

#include <cstring>

namespace ironfern {

namespace file_system_helpers_detail {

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
    if (*path) {
        TempAllocator ta;
        DynamicString parent = path_directory(path, ta);
        create_directories(file_system, parent.c_str());
    }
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
        if (is_directory.error || !keeps(filter, user, is_directory.value, directory, name.c_str()))
            continue;
        if (is_directory.value) {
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
    u64 left = input.size() > input.position() ? input.size() - input.position() : 0;
    while (left > 0) {
        if (input.available() == 0) {
            input.refill(1);
            // The input ended before its size said it would: stop rather than wait for bytes that never come.
            if (input.available() == 0)
                return false;
        }
        if (output.space() == 0) {
            output.flush();
            if (output.space() == 0)
                return false;
        }
        if (output.failed())
            return false;
        u64 k = input.available() < output.space() ? input.available() : output.space();
        if (k > left)
            k = left;
        std::memcpy(output.cursor(), input.cursor(), k);
        output.advance(u32(k));
        input.advance(u32(k));
        left -= k;
    }
    return !output.failed();
}

bool copy_file(FileSystem &source, const char *source_name, WritableFileSystem &target, const char *target_name)
{
    TempAllocator ta;
    InputStreamOrError input = source.open_input(source_name, ta, false);
    if (!input.stream)
        return false;
    OutputStreamOrError output = target.open_output(target_name, ta, false);
    if (!output.stream)
        return false;
    bool copied = copy_stream(*input.stream, *output.stream);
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
        create_parent_directories(target, to.c_str());
        all = copy_file(source, from.c_str(), target, to.c_str()) && all;
    }
    return all;
}

const char *replace_file(WritableFileSystem &file_system, const char *target, const char *replacement,
                         const char *backup)
{
    if (file_system.exists(backup))
        file_system.remove(backup);
    if (file_system.exists(target))
        file_system.rename(target, backup);
    const char *error = file_system.rename(replacement, target);
    if (error) {
        // The backup is the only copy of the old file until it is back in place: keep it when that fails.
        file_system.rename(backup, target);
        return error;
    }
    if (file_system.exists(backup))
        file_system.remove(backup);
    return nullptr;
}

} // namespace ironfern
