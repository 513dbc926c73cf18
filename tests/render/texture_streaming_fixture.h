// Streamable textures for the streaming tests: an RGBA8 texture whose mip k is filled with the byte k + 1, split by
// the writer into its compiled resource (header and base mips) and its stream data; the description the texture
// loader would have made of the resource; and a file system that serves stream data by resource name, either whole
// at once or a trickle of bytes per fill, with the fills held back until released. One thread.
#pragma once

#include "foundation/id_string.h"
#include "fuzz/memory_file_system.h"
#include "render/texture_resource.h"
#include "render/texture_streamer.h"
#include "resource/async_file.h"
#include "writers/texture_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern::test {

struct StreamableFixture {
    u64 name = 0;
    std::vector<std::vector<u8>> levels; // every mip, largest first
    TextureResourceHeader header{};
    std::vector<u8> stream;
    TextureDescriptionCore base_core; // the resource's mips as the loader describes them
};

inline StreamableFixture make_streamable(const char *name, u32 size, u32 base, PixelFormat format = PIXEL_FORMAT_R8G8B8A8)
{
    StreamableFixture f;
    f.name = IdString64(name).id;
    u32 n = 0;
    while ((size >> n) > 0)
        ++n;
    for (u32 k = 0; k < n; ++k)
        f.levels.push_back(std::vector<u8>(pixel_format_surface_size(format, std::max(1u, size >> k),
                                                                     std::max(1u, size >> k)),
                                           u8(k + 1)));
    DdsHeaderFields fields = dds_bgra_fields(size, size);
    const StreamableTextureFiles files = write_streamable_texture(fields, f.levels, base);
    std::memcpy(&f.header, files.resource.data(), sizeof f.header);
    f.stream = files.stream;
    f.base_core.format = format;
    f.base_core.image_type = TEXTURE_2D;
    f.base_core.width = f.base_core.height = std::max(1u, size >> (n - base));
    f.base_core.layers = 1;
    f.base_core.mip_levels = base;
    return f;
}

// Concatenated bytes of mips first .. end - 1.
inline std::vector<u8> mip_bytes(const StreamableFixture &f, u32 first, u32 end)
{
    std::vector<u8> out;
    for (u32 j = first; j < end; ++j)
        out.insert(out.end(), f.levels[j].begin(), f.levels[j].end());
    return out;
}

// Serves `step` bytes per fill, and only while `ready` is set.
struct TrickleControl {
    bool ready = true;
    u32 step = 0xffffffffu;
};

class TrickleStream : public InputStream {
public:
    TrickleStream(const u8 *data, u64 size, const TrickleControl &control) : m_data(data), m_control(control)
    {
        m_size = size;
        m_buffer_start = m_cursor = data;
    }
    void seek(u64 position) override
    {
        m_buffer_position = position;
        m_buffer_start = m_cursor = m_data + position;
        m_valid = 0;
    }
    void refill(u32) override
    {
        const u64 at = position();
        m_buffer_position = at;
        m_buffer_start = m_cursor = m_data + at;
        m_valid = u32(std::min<u64>(m_size - at, m_control.step));
    }
    bool ready() override { return m_control.ready; }

private:
    const u8 *m_data;
    const TrickleControl &m_control;
};

class StreamFiles : public fuzz::MemoryFileSystem {
public:
    void serve(const StreamableFixture &f) { serve(f.name, f.stream.data(), f.stream.size()); }
    void serve(u64 name, const void *data, u64 size)
    {
        add(path_of(name).c_str(), data, size);
    }
    InputStreamOrError open_input(const char *name, Allocator &allocator, bool read_ahead) override
    {
        InputStreamOrError opened = MemoryFileSystem::open_input(name, allocator, read_ahead);
        if (!opened.stream)
            return opened;
        const u8 *data = opened.stream->cursor();
        const u64 size = opened.stream->size();
        return {SharedRef<InputStream>::adopt(allocator.make_new<TrickleStream>(data, size, control), allocator),
                nullptr};
    }
    static std::string path_of(u64 name)
    {
        char text[40];
        std::snprintf(text, sizeof text, "streams/%016llx", (unsigned long long)name);
        return text;
    }
    static AsyncFile *open(void *user, u64 name, u32 offset, u32 size, Allocator &allocator)
    {
        auto &self = *static_cast<StreamFiles *>(user);
        ++self.opens;
        AsyncFile *file = allocator.make_new<AsyncFile>(self, path_of(name).c_str());
        file->set_range(offset, size);
        return file;
    }

    TrickleControl control;
    u32 opens = 0;
};

} // namespace ironfern::test
