// DDS files (inside textures from bundles, mods, DLC and the network): the input is one file. Whatever it holds, a
// file the reader takes must have every surface inside the one pixel block it allocated, survive the red/blue
// exchange and mip dropping, and, where the writer accepts it, read back to the same bytes; a refused file must
// leave the description untouched. Nothing may read outside the input.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "render/dds_file.h"
#include "render/texture_resource.h"
#include "resource/array_output_stream.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstring>

IRONFERN_FUZZ_TARGET(read_dds)
{
    using namespace ironfern;
    fuzz::CheckedAllocator allocator("read_dds");
    {
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, stream);
        TextureDescription d{TextureDescription::NO_HANDLE, {}, Array<const void *>(allocator)};
        const char *error = read_dds(reader, d, allocator);
        if (error) {
            FUZZ_CHECK("read_dds", d.core.format == PIXEL_FORMAT_UNKNOWN && d.data.empty());
            FUZZ_CHECK("read_dds", reader.position() <= 128);
        } else {
            const TextureDescriptionCore core = d.core;
            FUZZ_CHECK("read_dds", core.width >= 1 && core.width <= DDS_MAX_DIMENSION);
            FUZZ_CHECK("read_dds", core.height >= 1 && core.height <= DDS_MAX_DIMENSION);
            FUZZ_CHECK("read_dds", !d.data.empty());
            const u8 *block = static_cast<const u8 *>(d.data[0]);
            const u64 block_size = allocator.allocated_size(const_cast<u8 *>(block));
            // Each surface's first and last byte lie in the block (the sanitizer checks the reads).
            u32 next = 0;
            const bool volume = core.image_type == TEXTURE_VOLUME;
            for (u32 layer = 0; layer < (volume ? 1 : core.layers); ++layer)
                for (u32 k = 0; k < core.mip_levels; ++k) {
                    const u32 w = core.width >> k ? core.width >> k : 1, h = core.height >> k ? core.height >> k : 1;
                    const u64 surface = pixel_format_surface_size(core.format, w, h);
                    const u32 slices = volume ? (core.layers >> k ? core.layers >> k : 1) : 1;
                    for (u32 s = 0; s < slices; ++s, ++next) {
                        FUZZ_CHECK("read_dds", next < d.data.size());
                        const u8 *p = static_cast<const u8 *>(d.data[next]);
                        FUZZ_CHECK("read_dds", p >= block && u64(p - block) + surface <= block_size);
                        volatile u8 edges = u8(p[0] ^ p[surface - 1]);
                        (void)edges;
                    }
                }
            FUZZ_CHECK("read_dds", next == d.data.size());
            d.swap_red_blue();

            ArrayOutputStream out(allocator);
            if (write_dds(d, out)) {
                Array<u8> file(allocator);
                file.resize(out.data_size());
                out.copy_data(file.data());
                SharedRef<InputStream> again =
                    SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(file.data(), file.size()),
                                                  allocator);
                StreamReader back_reader(allocator, again);
                TextureDescription back{TextureDescription::NO_HANDLE, {}, Array<const void *>(allocator)};
                FUZZ_CHECK("read_dds", read_dds(back_reader, back, allocator) == nullptr);
                FUZZ_CHECK("read_dds", back.core.format == core.format && back.core.width == core.width &&
                                           back.core.height == core.height && back.data.size() == d.data.size());
                for (u32 k = 0; k < core.mip_levels; ++k) {
                    const u32 w = core.width >> k ? core.width >> k : 1, h = core.height >> k ? core.height >> k : 1;
                    FUZZ_CHECK("read_dds", std::memcmp(back.data[k], d.data[k],
                                                       pixel_format_surface_size(core.format, w, h)) == 0);
                }
                allocator.deallocate(const_cast<void *>(back.data[0]));
            }

            drop_top_mip_levels(d, -1);
            FUZZ_CHECK("read_dds", d.data.size() == next - (core.mip_levels - d.core.mip_levels));
            allocator.deallocate(const_cast<u8 *>(block));
        }
    }
}
