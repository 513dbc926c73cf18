// A present sink that writes frames as PNG files into one directory: every Nth present (N = 1: all; 0: none) and
// the present after capture_next. Files are named by the present's number, "frame_000042.png", and made with
// O_EXCL inside the directory opened at creation, so the sink writes nowhere else and never replaces a file it did
// not make: an existing name is left alone and that frame's write fails (logged under "DXGI"). A file whose write
// fails is removed again. Made with create(); null (logged) when the directory cannot be opened. Chain's thread.
#pragma once

#include "platform/d3d11/present_sink.h"

namespace ironfern {

class PngPresentSink final : public PresentSink {
public:
    static PngPresentSink *create(Allocator &allocator, const char *directory, std::uint32_t every);
    ~PngPresentSink() override;

    bool present(const PresentFrame &frame) override;
    bool wants(std::uint64_t number) const override
    {
        return m_capture_next || (m_every != 0 && number % m_every == 0);
    }
    void capture_next() override { m_capture_next = true; }
    std::uint64_t files_written() const { return m_files_written; }

    PngPresentSink(int directory, std::uint32_t every) : m_directory(directory), m_every(every) {}

private:
    bool write(const PresentFrame &frame, const char *name);

    int m_directory; // descriptor of the opened directory
    std::uint32_t m_every;
    bool m_capture_next = false;
    std::uint64_t m_files_written = 0;
};

} // namespace ironfern
