/*
 * Serves file operations on names relative to a root directory by joining each name to m_root and
 * passing the result to the operating system layer. The root text is the state the operations
 * share; working paths live in a temporary allocator for the length of one call. Failures come
 * back as a message beside an empty value, and a null message means success. The two open calls
 * own the descriptor until a stream object takes it over, so each earlier exit after a successful
 * open has to close it.
 */
#include "resource/disk_file_system.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "os/clock.h"
#include "os/directory.h"
#include "os/file_io.h"
#include "resource/file_input_stream.h"
#include "resource/file_output_stream.h"
#include "resource/file_system_helpers.h"
#include "resource/path.h"

#include <algorithm>
#include <cstring>

namespace ironfern {

namespace disk_file_system_detail {

// Opens path, retrying errors that may clear up (a busy executable or device) every 100 ms for up to 2 seconds.
OpenedFile open_retrying(const char *path, FileOpenMode mode)
{
    const u64 start = performance_counter();
    for (;;) {
        OpenedFile opened = open_file(path, mode);
        if (opened.descriptor != NO_FILE_DESCRIPTOR || !is_transient_open_error(opened.error))
            return opened;
        // Tested after a failed attempt, so the file is tried at least once and the caller gets
        // the last error. The sleep and the final attempt can carry the wait slightly past the
        // limit.
        if (counter_seconds(start, performance_counter()) >= DiskFileSystem::OPEN_RETRY_SECONDS)
            return opened;
        sleep_milliseconds(DiskFileSystem::OPEN_RETRY_SLEEP_MILLISECONDS);
    }
}

// Names of one listing, NUL-separated in one text, with the offset of each.
struct ListingCollector {
    // Offsets are kept rather than pointers because text may move to a new buffer as it grows.
    Array<char> *text;
    Array<u32> *offsets;
};

// Called once per directory entry. The extra byte copies the terminating NUL, so "a.txt" followed
// by "b" gives offsets 0 and 6.
void collect_listing_entry(const char *name, void *user)
{
    ListingCollector &collector = *static_cast<ListingCollector *>(user);
    collector.offsets->push_back(collector.text->size());
    collector.text->append(name, u32(std::strlen(name)) + 1);
}

} // namespace disk_file_system_detail

DiskFileSystem::DiskFileSystem(const char *root)
    : m_allocator("file_system", *default_allocator(), 1), m_root(m_allocator, root)
{}

DiskFileSystem::DiskFileSystem(const char *root, i32 mode) : DiskFileSystem(root)
{
    (void)mode;
}

// The joined root is fixed at construction; assigning a new root to other later does not move this
// one.
DiskFileSystem::DiskFileSystem(const DiskFileSystem &other, const char *sub_directory)
    : m_allocator("file_system", *default_allocator(), 1),
      m_root(path_join(other.m_root.c_str(), sub_directory, m_allocator))
{}

// The copy takes the root's text into its own proxy allocator, so neither object depends on the
// other's lifetime.
DiskFileSystem::DiskFileSystem(const DiskFileSystem &other)
    : m_allocator("file_system", *default_allocator(), 1), m_root(m_allocator, other.m_root.c_str())
{}

DiskFileSystem &DiskFileSystem::operator=(const DiskFileSystem &other)
{
    // Self-assignment would hand assign a pointer into the very string it is rewriting.
    if (this != &other)
        m_root.assign(other.m_root.c_str());
    return *this;
}

// Appends to whatever out already holds. When the directory cannot be listed, out is left as it
// was, since names are first collected in temporary arrays.
void DiskFileSystem::list(const char *name, Array<DynamicString> &out)
{
    using namespace disk_file_system_detail;
    TempAllocator ta;
    DynamicString path = path_join(m_root.c_str(), name, ta);
    Array<char> text(ta);
    Array<u32> offsets(ta);
    ListingCollector collector{&text, &offsets};
    if (list_directory(path.c_str(), collect_listing_entry, &collector) != 0)
        return;
    // Sorted by bytes, so a listing is the same on every machine and every run.
    const char *names = text.data();
    // The base pointer is good because text no longer grows. Sorting swaps only the offsets, and
    // byte order puts "B" (66) before "a" (97).
    std::sort(offsets.begin(), offsets.end(), [names](u32 a, u32 b) { return std::strcmp(names + a, names + b) < 0; });
    for (u32 offset : offsets) {
        out.resize(out.size() + 1);
        out.back().assign(names + offset);
    }
}

// True for directories as well as files; a status call that fails for whatever reason counts as
// absent.
bool DiskFileSystem::exists(const char *name)
{
    TempAllocator ta;
    DynamicString path = path_join(m_root.c_str(), name, ta);
    FileStatus status;
    return path_status(path.c_str(), status) == 0;
}

// The error message has to be tested before the time is used, because a failure also carries a
// plain 0.
U64OrError DiskFileSystem::last_modified_time(const char *name)
{
    TempAllocator ta;
    DynamicString path = path_join(m_root.c_str(), name, ta);
    FileStatus status;
    if (path_status(path.c_str(), status) != 0)
        return {0, format_message("Cannot check last modified time of file `%s`", path.c_str())};
    return {status.last_write_time, nullptr};
}

BoolOrError DiskFileSystem::is_directory(const char *name)
{
    TempAllocator ta;
    DynamicString path = path_join(m_root.c_str(), name, ta);
    FileStatus status;
    if (path_status(path.c_str(), status) != 0)
        return {false, format_message("Cannot check if path is directory `%s`", path.c_str())};
    return {status.is_directory, nullptr};
}

// Zero alone does not tell what happened: an empty file, a directory and a failure all give 0, and
// only the failure has a message.
U64OrError DiskFileSystem::size(const char *name)
{
    TempAllocator ta;
    DynamicString path = path_join(m_root.c_str(), name, ta);
    FileStatus status;
    if (path_status(path.c_str(), status) != 0)
        return {0, format_message("Cannot check size of file `%s`", path.c_str())};
    // A directory has no size of its own to report.
    return {status.is_directory ? 0 : status.size, nullptr};
}

InputStreamOrError DiskFileSystem::open_input(const char *name, Allocator &allocator, bool read_ahead)
{
    // Gives a missing file a message that names the root too. The file can still vanish before the
    // open below, which then reports its own failure.
    if (!exists(name))
        return {{}, format_message("File does not exist `%s` with root `%s`", name, m_root.c_str())};
    TempAllocator ta;
    DynamicString path = path_join(m_root.c_str(), name, ta);
    OpenedFile opened = disk_file_system_detail::open_retrying(path.c_str(), FileOpenMode::READ);
    if (opened.descriptor == NO_FILE_DESCRIPTOR)
        return {{}, format_message("Cannot open file for input `%s`", path.c_str())};
    FileStatus status;
    // The size is asked of the open descriptor, not the path, so it belongs to the file that was
    // opened even if the path has since been replaced.
    if (descriptor_status(opened.descriptor, status) != 0) {
        close_file_descriptor(opened.descriptor);
        return {{}, format_message("Cannot check size of file `%s`", path.c_str())};
    }
    FileRecord file{opened.descriptor, status.size};
    MemoryBlock block = allocator.allocate(sizeof(FileInputStream), alignof(FileInputStream));
    if (!block.pointer) {
        // No stream exists yet to take the record, so the descriptor must be closed here or it
        // leaks.
        close_file(file);
        return {{}, format_message("Cannot open file for input `%s`", path.c_str())};
    }
    InputStream *stream = new (block.pointer) FileInputStream(allocator, file, read_ahead);
    SharedRef<InputStream> ref = SharedRef<InputStream>::adopt(stream, allocator);
    if (!ref)
        return {{}, format_message("Cannot open file for input `%s`", path.c_str())};
    // The cast does what std::move would: the reference moves into the result instead of being
    // copied.
    return {static_cast<SharedRef<InputStream> &&>(ref), nullptr};
}

OutputStreamOrError DiskFileSystem::open_output(const char *name, Allocator &allocator, bool append)
{
    TempAllocator ta;
    DynamicString path = path_join(m_root.c_str(), name, ta);
    // Append must keep the existing contents, so only the other case truncates.
    OpenedFile opened = disk_file_system_detail::open_retrying(path.c_str(), append ? FileOpenMode::WRITE
                                                                                    : FileOpenMode::WRITE_TRUNCATE);
    if (opened.descriptor == NO_FILE_DESCRIPTOR)
        return {{}, format_message("Cannot open file for output `%s`", path.c_str())};
    FileStatus status;
    if (descriptor_status(opened.descriptor, status) != 0) {
        close_file_descriptor(opened.descriptor);
        return {{}, format_message("Cannot check size of file `%s`", path.c_str())};
    }
    FileRecord file{opened.descriptor, status.size};
    // Moves to the size just read: in a 500-byte file the first new byte lands at offset 500.
    if (append)
        seek_file(file, status.size);
    OutputStream *stream = FileOutputStream::create(allocator, file, path.c_str());
    if (!stream) {
        close_file(file);
        return {{}, format_message("Cannot open file for output `%s`", path.c_str())};
    }
    SharedRef<OutputStream> ref = SharedRef<OutputStream>::adopt(stream, allocator);
    if (!ref)
        return {{}, format_message("Cannot open file for output `%s`", path.c_str())};
    return {static_cast<SharedRef<OutputStream> &&>(ref), nullptr};
}

// Only joins text; nothing here checks that the path exists. The string's memory comes from the
// caller's allocator.
DynamicString DiskFileSystem::full_path(const char *name, Allocator &allocator)
{
    return path_join(m_root.c_str(), name, allocator);
}

// The join is finished in a separate string before out_path changes, so name may point into
// out_path's own text. The answer is true whether or not the file exists.
bool DiskFileSystem::local_path(const char *name, DynamicString &out_path)
{
    DynamicString path = path_join(m_root.c_str(), name, out_path.allocator());
    out_path.assign(path);
    return true;
}

const char *DiskFileSystem::make_directory(const char *name)
{
    // An empty name stands for the root itself. A missing root is created first, through a second
    // file system with an empty root, so that m_root is used there as the whole path.
    if (m_root.length() > 0 && !exists("")) {
        DiskFileSystem system_root("");
        create_directories(system_root, m_root.c_str());
        // Creating the root may already have been the whole job, as with make_directory("").
        if (exists(name))
            return nullptr;
    }
    TempAllocator ta;
    DynamicString path = path_join(m_root.c_str(), name, ta);
    if (create_directory_path(path.c_str()) != 0)
        return format_message("Cannot make directory `%s`", path.c_str());
    return nullptr;
}

const char *DiskFileSystem::remove(const char *name)
{
    TempAllocator ta;
    DynamicString path = path_join(m_root.c_str(), name, ta);
    if (remove_file_path(path.c_str()) != 0)
        return format_message("Cannot remove file `%s`", path.c_str());
    return nullptr;
}

// Both names are taken under this root. A nonzero code from rename_path means failure and is put
// into the message.
const char *DiskFileSystem::rename(const char *old_name, const char *new_name)
{
    TempAllocator ta;
    DynamicString from = path_join(m_root.c_str(), old_name, ta);
    DynamicString to = path_join(m_root.c_str(), new_name, ta);
    if (int error = rename_path(from.c_str(), to.c_str()))
        return format_message("Error renaming `%s` to `%s`: %i", from.c_str(), to.c_str(), error);
    return nullptr;
}

// Needs no DiskFileSystem object, as neither a root nor a path is involved.
u64 current_file_time()
{
    return system_file_time();
}

} // namespace ironfern
