/*
 * Encodes chosen frames as PNG straight into a file, with the encoder's output passing through a
 * callback to the descriptor. A frame first passes the wants test, then gets a name from its
 * number, and is written relative to the directory descriptor held for the sink's life. Errors
 * inside the callback are remembered and examined once encoding ends, when a failed file is
 * removed.
 */
#include "platform/d3d11/png_present_sink.h"

#include "foundation/allocator.h"
#include "foundation/log.h"
#include "os/file_io.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <stb_image_write.h>
#include <unistd.h>

namespace ironfern {

namespace {

struct PngOutput {
    int descriptor;
    int error;
};

// The encoder's callback returns nothing, so the first error is kept in the context and later
// chunks are skipped. A short write without an error code counts as EIO.
void write_chunk(void *context, void *data, int size)
{
    auto *out = static_cast<PngOutput *>(context);
    if (out->error || size <= 0)
        return;
    int error = 0;
    const std::uint64_t written = write_descriptor(out->descriptor, data, std::uint64_t(size), &error);
    if (written != std::uint64_t(size))
        out->error = error ? error : EIO;
}

} // namespace

PngPresentSink *PngPresentSink::create(Allocator &allocator, const char *directory, std::uint32_t every)
{
    if (!directory || !*directory) {
        log_error("DXGI", "PNG frames need a directory: none was given");
        return nullptr;
    }
    // Holding the directory open ties the files to it even if its path is later renamed. The sink
    // owns the descriptor and closes it in its destructor.
    const int descriptor = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        log_error("DXGI",
                  format_message("Cannot write PNG frames into \"%s\": %s", directory, system_error_text(errno)));
        return nullptr;
    }
    return allocator.make_new<PngPresentSink>(descriptor, every);
}

PngPresentSink::~PngPresentSink()
{
    close(m_directory);
}

bool PngPresentSink::present(const PresentFrame &frame)
{
    // A skipped frame is a success; false means a write that failed.
    if (!wants(frame.number))
        return true;
    // The request is used up before writing, so a failed capture is not retried on the next
    // present.
    m_capture_next = false;
    char name[48];
    std::snprintf(name, sizeof name, "frame_%06" PRIu64 ".png", frame.number);
    return write(frame, name);
}

bool PngPresentSink::write(const PresentFrame &frame, const char *name)
{
    // The encoder takes int sizes, and a row is width * 4 bytes, hence the tighter limit on width.
    if (frame.width == 0 || frame.height == 0 || frame.width > INT_MAX / 4 || frame.height > INT_MAX ||
        frame.row_pitch > INT_MAX) {
        log_warning("DXGI", format_message("%s: a %" PRIu32 "x%" PRIu32 " frame cannot be written as PNG", name,
                                           frame.width, frame.height));
        return false;
    }
    // O_EXCL: a name that exists belongs to someone else (another run, another program) and stays untouched;
    // O_NOFOLLOW keeps a planted link from sending the bytes elsewhere.
    const int descriptor = openat(m_directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        log_warning("DXGI", format_message("%s not written: %s", name, system_error_text(errno)));
        return false;
    }
    PngOutput out{descriptor, 0};
    const int encoded = stbi_write_png_to_func(&write_chunk, &out, int(frame.width), int(frame.height), 4, frame.rgba,
                                               int(frame.row_pitch));
    // Closed before the verdict because some file systems report a failed write only here.
    const int closed = close(descriptor);
    if (!encoded || out.error || closed != 0) {
        unlinkat(m_directory, name, 0);
        log_warning("DXGI", format_message("%s not written: %s", name,
                                           system_error_text(out.error ? out.error
                                                             : closed  ? errno
                                                                       : ENOMEM)));
        return false;
    }
    // Counts only files that were completely written and closed.
    ++m_files_written;
    return true;
}

} // namespace ironfern
