// The renderable type (render configuration data): loaded through the type's load callback, which checks it; a type
// it accepts then has every variable applied with values of every kind and width, a property set naming each
// variable and an empty one applied, and the light description filled from the block, all on a data block of exactly
// the type's size, so a read or write past any table, default or the block shows.
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "render/light.h"
#include "render/renderable_type.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstring>
#include <vector>

IRONFERN_FUZZ_TARGET(renderable_type)
{
    using namespace ironfern;
    constexpr const char *NAME = "renderable_type";
    fuzz::CheckedAllocator allocator(NAME);
    void *type = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        type = renderable_type_load(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    if (!type)
        return;
    const u32 data_size = renderable_data_size(type);
    // A type may ask for any block; past a megabyte the block costs more than it shows.
    if (data_size <= (1u << 20)) {
        std::vector<u8> block(data_size);
        static const u32 WIDE[4096] = {};
        const u32 n = renderable_variable_count(type);
        std::vector<u8> set(16 + 12 * u64(n < 64 ? n : 64), 0);
        const u32 set_count = u32((set.size() - 16) / 12), set_size = u32(set.size());
        std::memcpy(set.data(), &set_size, 4);
        std::memcpy(set.data() + 4, &set_count, 4);
        for (u32 i = 0; i < n; ++i) {
            const u32 name = renderable_variable_name(type, i);
            for (u32 words : {0u, 1u, 2u, 3u, 4096u})
                apply_renderable_variable(type, block.data(), name, {WIDE, words});
            apply_renderable_variable(type, block.data(), name, {nullptr, 0xffffffffu});
            if (i < set_count) {
                const u32 kind = 1 + i % 4, value = 16;
                std::memcpy(set.data() + 16 + 4 * i, &name, 4);
                std::memcpy(set.data() + 16 + 4 * set_count + 8 * i, &kind, 4);
                std::memcpy(set.data() + 16 + 4 * set_count + 8 * i + 4, &value, 4);
            }
        }
        apply_renderable_property_set(type, block.data(), set.data(), set_size);
        const u8 empty[16] = {16};
        apply_renderable_property_set(type, block.data(), empty, sizeof empty);
        LightDescription description;
        fill_light_description(type, block.data(), description);
        FUZZ_CHECK(NAME, description.type <= LIGHT_TYPE_DIRECTIONAL);
    }
    allocator.deallocate(type);
}
