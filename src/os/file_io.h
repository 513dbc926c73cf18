// Files of the local disk through POSIX: open, close, positioned and sequential reads and writes, status, removal
// and renaming, and file times in the engine's unit (100-nanosecond intervals since 1601-01-01 UTC).
// Reads and writes loop over short transfers and EINTR, so a call moves every byte unless the end of the file or a
// real error stops it; the count moved is answered and the error number (errno) is stored through out_error.
// A descriptor may be used by one thread at a time for sequential calls; positioned calls may run at once.
// Nothing here logs: the caller names the file in its message. A test can inject failures (set_file_faults).
#pragma once

#include <cstdint>

namespace ironfern {

inline constexpr int NO_FILE_DESCRIPTOR = -1;

enum class FileOpenMode {
    READ,           // an existing file; a directory is refused with EISDIR
    WRITE,          // created when missing, contents kept
    WRITE_TRUNCATE, // created when missing, emptied otherwise
};

struct OpenedFile {
    int descriptor; // NO_FILE_DESCRIPTOR on failure
    int error;      // 0, or the errno of the failure
};

OpenedFile open_file(const char *path, FileOpenMode mode);
void close_file_descriptor(int descriptor);
// Errors after which the same open may succeed a moment later (a busy executable or device); every other error is
// final. An interrupted open (EINTR) is retried inside open_file and never seen.
bool is_transient_open_error(int error);

std::uint64_t read_descriptor_at(int descriptor, std::uint64_t offset, void *destination, std::uint64_t count,
                                 int *out_error);
std::uint64_t write_descriptor_at(int descriptor, std::uint64_t offset, const void *data, std::uint64_t count,
                                  int *out_error);
// At the descriptor's own position, which they move by the count transferred.
std::uint64_t read_descriptor(int descriptor, void *destination, std::uint64_t count, int *out_error);
std::uint64_t write_descriptor(int descriptor, const void *data, std::uint64_t count, int *out_error);
std::uint64_t descriptor_position(int descriptor);
bool set_descriptor_position(int descriptor, std::uint64_t position);

struct FileStatus {
    bool is_directory = false;
    std::uint64_t size = 0;
    std::uint64_t last_write_time = 0; // 100 ns units since 1601-01-01 UTC
};

// 0, or the errno of the failure (ENOENT for a missing path, and for the empty path).
int path_status(const char *path, FileStatus &out_status);
int descriptor_status(int descriptor, FileStatus &out_status);
// Removes a file; a directory is refused (EISDIR).
int remove_file_path(const char *path);
// Renames a file or directory; an existing target is refused (EEXIST), never replaced.
int rename_path(const char *from, const char *to);

std::uint64_t system_file_time();
// Clamped to 0 for times before 1601.
std::uint64_t file_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds);
// The system's description of an error number ("No space left on device"); never null.
const char *system_error_text(int error);

// Failures for tests. A write that crosses the budget moves the bytes up to it and then fails, as a disk that
// fills up mid-write does; the budget applies to writes on any descriptor until cleared.
struct FileFaults {
    int open_error = 0; // the next open_failures opens fail with this error
    std::uint32_t open_failures = 0;
    int write_error = 0; // once write_budget more bytes are written, writes fail with this error
    std::uint64_t write_budget = 0;
    int rename_error = 0; // after rename_skip more renames, the next rename_failures fail
    std::uint32_t rename_skip = 0;
    std::uint32_t rename_failures = 0;
};

void set_file_faults(const FileFaults &faults);
void clear_file_faults();

} // namespace ironfern
