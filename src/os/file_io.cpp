#include "os/file_io.h"

#include "os/critical_section.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ironfern {

namespace file_io_detail {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t EPOCH_DIFFERENCE_SECONDS = 11644473600ll;
constexpr std::uint64_t TICKS_PER_SECOND = 10000000ull;

// Fault state: read on every write, so the unarmed case costs one relaxed load.
std::atomic<bool> g_faults_armed{false};
CriticalSection g_faults_lock;
FileFaults g_faults;

bool faults_armed()
{
    return g_faults_armed.load(std::memory_order_relaxed);
}

int take_open_fault()
{
    ScopedCriticalSection lock(g_faults_lock);
    if (g_faults.open_failures == 0)
        return 0;
    --g_faults.open_failures;
    return g_faults.open_error;
}

int take_rename_fault()
{
    ScopedCriticalSection lock(g_faults_lock);
    if (g_faults.rename_failures == 0)
        return 0;
    if (g_faults.rename_skip > 0) {
        --g_faults.rename_skip;
        return 0;
    }
    --g_faults.rename_failures;
    return g_faults.rename_error;
}

// How many of count bytes a write may move before the injected error; sets out_error when it is exhausted.
std::uint64_t take_write_allowance(std::uint64_t count, int &out_error)
{
    ScopedCriticalSection lock(g_faults_lock);
    out_error = 0;
    if (g_faults.write_error == 0)
        return count;
    if (g_faults.write_budget == 0) {
        out_error = g_faults.write_error;
        return 0;
    }
    std::uint64_t allowed = count < g_faults.write_budget ? count : g_faults.write_budget;
    g_faults.write_budget -= allowed;
    return allowed;
}

void fill_status(const struct stat &st, FileStatus &out_status)
{
    out_status.is_directory = S_ISDIR(st.st_mode);
    out_status.size = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
    out_status.last_write_time = file_time_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// One transfer loop for the four read and write forms. op moves up to n bytes at position p (or at the
// descriptor's position when positioned is false) and answers what read/write/pread/pwrite answer.
template <class Op> std::uint64_t transfer_all(std::uint64_t count, int *out_error, bool is_write, Op op)
{
    std::uint64_t done = 0;
    int error = 0;
    while (done < count) {
        std::uint64_t n = count - done;
        // Linux moves at most 0x7ffff000 bytes per call; asking for less keeps every call's result exact.
        if (n > 0x40000000ull)
            n = 0x40000000ull;
        if (is_write && faults_armed()) {
            int injected = 0;
            n = take_write_allowance(n, injected);
            if (injected) {
                error = injected;
                break;
            }
        }
        ssize_t moved = op(done, n);
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (moved == 0) {
            // The end of the file for a read; a write that moves nothing would never finish.
            if (is_write)
                error = ENOSPC;
            break;
        }
        done += std::uint64_t(moved);
    }
    if (out_error)
        *out_error = error;
    return done;
}

} // namespace file_io_detail

OpenedFile open_file(const char *path, FileOpenMode mode)
{
    using namespace file_io_detail;
    if (faults_armed()) {
        if (int injected = take_open_fault())
            return {NO_FILE_DESCRIPTOR, injected};
    }
    int flags = O_CLOEXEC;
    switch (mode) {
    case FileOpenMode::READ: flags |= O_RDONLY; break;
    case FileOpenMode::WRITE: flags |= O_WRONLY | O_CREAT; break;
    case FileOpenMode::WRITE_TRUNCATE: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    }
    int fd;
    do {
        fd = ::open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return {NO_FILE_DESCRIPTOR, errno};
    if (mode == FileOpenMode::READ) {
        // open() accepts a directory for reading; every read of it would then fail.
        struct stat st;
        int error = 0;
        if (fstat(fd, &st) != 0)
            error = errno;
        else if (S_ISDIR(st.st_mode))
            error = EISDIR;
        if (error) {
            ::close(fd);
            return {NO_FILE_DESCRIPTOR, error};
        }
    }
    return {fd, 0};
}

void close_file_descriptor(int descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor); // never retried on EINTR: Linux has released the descriptor either way
}

bool is_transient_open_error(int error)
{
    return error == ETXTBSY || error == EBUSY;
}

std::uint64_t read_descriptor_at(int descriptor, std::uint64_t offset, void *destination, std::uint64_t count,
                                 int *out_error)
{
    char *out = static_cast<char *>(destination);
    return file_io_detail::transfer_all(count, out_error, false, [&](std::uint64_t done, std::uint64_t n) {
        return ::pread(descriptor, out + done, n, off_t(offset + done));
    });
}

std::uint64_t write_descriptor_at(int descriptor, std::uint64_t offset, const void *data, std::uint64_t count,
                                  int *out_error)
{
    const char *in = static_cast<const char *>(data);
    return file_io_detail::transfer_all(count, out_error, true, [&](std::uint64_t done, std::uint64_t n) {
        return ::pwrite(descriptor, in + done, n, off_t(offset + done));
    });
}

std::uint64_t read_descriptor(int descriptor, void *destination, std::uint64_t count, int *out_error)
{
    char *out = static_cast<char *>(destination);
    return file_io_detail::transfer_all(count, out_error, false, [&](std::uint64_t done, std::uint64_t n) {
        return ::read(descriptor, out + done, n);
    });
}

std::uint64_t write_descriptor(int descriptor, const void *data, std::uint64_t count, int *out_error)
{
    const char *in = static_cast<const char *>(data);
    return file_io_detail::transfer_all(
        count, out_error, true, [&](std::uint64_t done, std::uint64_t n) { return ::write(descriptor, in + done, n); });
}

std::uint64_t descriptor_position(int descriptor)
{
    off_t position = ::lseek(descriptor, 0, SEEK_CUR);
    return position < 0 ? 0 : std::uint64_t(position);
}

bool set_descriptor_position(int descriptor, std::uint64_t position)
{
    return ::lseek(descriptor, off_t(position), SEEK_SET) >= 0;
}

int path_status(const char *path, FileStatus &out_status)
{
    struct stat st;
    if (::stat(path, &st) != 0)
        return errno;
    file_io_detail::fill_status(st, out_status);
    return 0;
}

int descriptor_status(int descriptor, FileStatus &out_status)
{
    struct stat st;
    if (::fstat(descriptor, &st) != 0)
        return errno;
    file_io_detail::fill_status(st, out_status);
    return 0;
}

int remove_file_path(const char *path)
{
    return ::unlink(path) == 0 ? 0 : errno;
}

int rename_path(const char *from, const char *to)
{
    using namespace file_io_detail;
    if (faults_armed()) {
        if (int injected = take_rename_fault())
            return injected;
    }
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without RENAME_NOREPLACE: refuse an existing target ourselves. A target created between the
    // check and the rename would be replaced; such systems (some network and FUSE mounts) give no better way.
    struct stat st;
    if (::lstat(to, &st) == 0)
        return EEXIST;
    return ::rename(from, to) == 0 ? 0 : errno;
}

std::uint64_t file_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds)
{
    std::int64_t since_1601 = seconds + file_io_detail::EPOCH_DIFFERENCE_SECONDS;
    if (since_1601 < 0)
        return 0;
    return std::uint64_t(since_1601) * file_io_detail::TICKS_PER_SECOND + std::uint64_t(nanoseconds / 100);
}

std::uint64_t system_file_time()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return file_time_from_unix(now.tv_sec, now.tv_nsec);
}

const char *system_error_text(int error)
{
    const char *text = strerrordesc_np(error);
    return text ? text : "Unknown error";
}

void set_file_faults(const FileFaults &faults)
{
    using namespace file_io_detail;
    ScopedCriticalSection lock(g_faults_lock);
    g_faults = faults;
    g_faults_armed.store(true, std::memory_order_relaxed);
}

void clear_file_faults()
{
    using namespace file_io_detail;
    ScopedCriticalSection lock(g_faults_lock);
    g_faults = FileFaults{};
    g_faults_armed.store(false, std::memory_order_relaxed);
}

} // namespace ironfern
