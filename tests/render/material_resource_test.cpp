// The "material" resource's load callback: a header whose regions leave the resource is refused with an error
// naming the resource; an accepted one keeps its header and bytes up to its last region, and holds no material
// while material data is not read, so users fall back.
#include "render/material_resource.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace material_resource_test {

std::vector<u8> bytes_of(std::vector<u32> header, u32 body)
{
    std::vector<u8> out(header.size() * 4);
    std::memcpy(out.data(), header.data(), out.size());
    for (u32 i = 0; i < body; ++i)
        out.push_back(u8(0xa0 + i));
    return out;
}

struct Errors {
    std::vector<std::string> lines;
    Errors() { set_log_sink(&record, this); }
    ~Errors() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        if (level == LogLevel::Error)
            static_cast<Errors *>(user)->lines.push_back(std::string(category) + ": " + text);
    }
};

TEST(MaterialResource, TheLoadRefusesRegionsOutsideTheResourceAndKeepsTheBytesOfOneThatFits)
{
    const u32 NONE = MaterialResource::NO_SHADER_BLOB;
    struct Case {
        const char *what;
        std::vector<u8> bytes;
        bool loads;
    };
    const Case cases[] = {
        {"single material, data only", bytes_of({0, 1, 24, 8, NONE, 0}, 8), true},
        {"set with a shader blob", bytes_of({0, 0, 24, 4, 28, 12}, 16), true},
        {"trailing bytes are not kept", bytes_of({0, 1, 24, 2, NONE, 0}, 9), true},
        {"shorter than the header", bytes_of({0, 1, 24, 0, NONE}, 0), false},
        {"data past the end", bytes_of({0, 1, 24, 9, NONE, 0}, 8), false},
        {"data inside the header", bytes_of({0, 1, 8, 4, NONE, 0}, 8), false},
        {"data offset and size wrap", bytes_of({0, 1, 24, 0xfffffff0u, NONE, 0}, 8), false},
        {"blob past the end", bytes_of({0, 0, 24, 4, 28, 13}, 16), false},
        {"blob inside the header", bytes_of({0, 0, 24, 4, 0, 4}, 16), false},
    };
    ProxyAllocator allocator("material_resource_test", *default_allocator());
    for (const Case &c : cases) {
        Errors errors;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(c.bytes.data(), c.bytes.size()), allocator);
        StreamReader reader(allocator, stream);
        void *loaded = material_resource_load(nullptr, IdString64("materials/rock").id, reader, allocator, nullptr);
        EXPECT_EQ(loaded != nullptr, c.loads) << c.what;
        if (!loaded) {
            ASSERT_EQ(errors.lines.size(), 1u) << c.what;
            EXPECT_EQ(errors.lines[0].rfind("Material: material `" +
                                                std::string(format_id64(IdString64("materials/rock"))) +
                                                "` is damaged: ",
                                            0),
                      0u)
                << c.what;
            continue;
        }
        EXPECT_TRUE(errors.lines.empty()) << c.what;
        const MaterialResource &resource = *static_cast<const MaterialResource *>(loaded);
        const u32 end = resource.header[4] != NONE ? resource.header[4] + resource.header[5]
                                                   : resource.header[2] + resource.header[3];
        EXPECT_EQ(std::memcmp(loaded, c.bytes.data(), end), 0) << c.what;
        EXPECT_EQ(resource.material(), nullptr) << c.what;
        EXPECT_EQ(resource.set(), nullptr) << c.what;
        EXPECT_EQ(resource.create_material(allocator), nullptr) << c.what;
        EXPECT_EQ(resource.material_name_for_slot(0x42), 0x42u) << c.what;
        material_resource_unload(nullptr, loaded, allocator, nullptr);
    }
}

} // namespace material_resource_test
} // namespace ironfern
