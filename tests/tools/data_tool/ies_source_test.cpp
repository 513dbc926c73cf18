// IESNA LM-63 sources: the baked row follows the candela over the vertical angle (its peak where the file's is,
// averaged over the horizontal planes, zero past the lit range) and loads through the engine's "ies" loader; a faulty
// file fails the build naming the file, the line and the field.
#include "ies_source.h"

#include "foundation/half_float.h"
#include "foundation/memory.h"
#include "render/ies_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace ies_source_test {

std::vector<u8> bytes_of(const std::string &text) { return std::vector<u8>(text.begin(), text.end()); }

struct Baked {
    u32 texel_offset, texel_count;
    f32 largest;
    std::vector<u16> row;
};

Baked read_back(const std::vector<u8> &bytes)
{
    Allocator &allocator = *default_allocator();
    SharedRef<InputStream> stream =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, stream);
    auto *resource = static_cast<IesResource *>(ies_resource_load(nullptr, 1, reader, allocator, nullptr));
    Baked out{};
    EXPECT_TRUE(resource && resource->row_fits);
    if (resource && resource->row_fits) {
        std::memcpy(&out.largest, resource->profile + 4, 4);
        std::memcpy(&out.texel_offset, resource->profile + 8, 4);
        std::memcpy(&out.texel_count, resource->profile + 12, 4);
        out.row.resize(out.texel_count);
        std::memcpy(out.row.data(), resource->profile + out.texel_offset, out.texel_count * 2);
    }
    ies_resource_unload(nullptr, resource, allocator, nullptr);
    return out;
}

// Angles 0, 10, .. 90 over two horizontal planes; the first plane peaks at 30 degrees, the light ends before 90.
const char *const PEAK_AT_30 = "IESNA:LM-63-2002\n"
                               "[TEST] peak at thirty\n"
                               "[MANUFAC] ironfern\n"
                               "TILT=NONE\n"
                               "1 1000 1 10 2 1 2 0 0 0\n"
                               "1.0 1.0 50\n"
                               "0 10 20 30 40 50 60 70 80 90\n"
                               "0, 180\n"
                               "100 200 300 900 300 200 100 50 20 0\n"
                               "100 200 300 500 300 200 100 50 20 0\n";

TEST(IesSource, APeakAt30DegreesBakesToTheTexelAt30Degrees)
{
    std::vector<u8> bytes = bytes_of(PEAK_AT_30);
    ASSERT_TRUE(compile_ies_source("lights/spot.ies", bytes));
    const Baked baked = read_back(bytes);
    ASSERT_EQ(baked.texel_count, IES_DEFAULT_TEXELS);
    // The light ends at 90 degrees, so the row spans 0..90 and texel i sits at 90 * i / 255 degrees.
    EXPECT_EQ(baked.largest, f32(3.14159265358979323846 / 2));
    u32 brightest = 0;
    for (u32 i = 1; i < baked.row.size(); ++i)
        if (baked.row[i] > baked.row[brightest])
            brightest = i;
    EXPECT_EQ(brightest, 85u) << "30 of 90 degrees";
    EXPECT_EQ(baked.row[85], float_to_half(1.0f)) << "normalised to the peak";
    // Averaged over the planes: (100 + 100) / 2 at 0 against the peak (900 + 500) / 2.
    EXPECT_EQ(baked.row[0], float_to_half(f32(100.0 / 700.0)));
    EXPECT_EQ(baked.row[255], 0u);

    // A shorter row when the header asks for one; TILT data is read past.
    std::string text = PEAK_AT_30;
    text.replace(text.find("TILT=NONE"), 9, "[_TEXELS] 4\nTILT=INCLUDE\n1\n2\n0 90\n1 1");
    bytes = bytes_of(text);
    ASSERT_TRUE(compile_ies_source("lights/spot.ies", bytes));
    EXPECT_EQ(read_back(bytes).row.size(), 4u);
}

TEST(IesSource, AFaultyFileFailsTheBuildNamingFileLineAndField)
{
    struct Case {
        const char *what;
        std::string from, to;
        const char *message;
    };
    const Case cases[] = {
        {"fewer candela values than declared", "20 0\n100 200 300 500 300 200 100 50 20 0\n", "20 0\n",
         "data_tool: lights/bad.ies:9: candela values: 20 declared, 10 given"},
        {"no TILT line", "TILT=NONE\n", "", "lights/bad.ies:9: TILT: the file has no TILT line"},
        {"a word among the numbers", "1.0 1.0 50", "1.0 one 50", "lights/bad.ies:6: future use: \"one\" is not a number"},
        {"falling angles", "0 10 20 30", "0 10 5 30", "lights/bad.ies:7: vertical angles: not rising"},
        {"a count that is not whole", "1 1000 1 10 2", "1 1000 1 10.5 2",
         "lights/bad.ies:5: number of vertical angles: not a whole number"},
        {"a negative candela value", "100 200 300 900", "100 -200 300 900",
         "lights/bad.ies:9: candela values: a negative candela value"},
        {"a texel count out of range", "[MANUFAC] ironfern\n", "[_TEXELS] 0\n",
         "lights/bad.ies:3: [_TEXELS]: not a whole number from 1 to 4096"},
    };
    for (const Case &c : cases) {
        std::string text = PEAK_AT_30;
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.what;
        text.replace(at, c.from.size(), c.to);
        std::vector<u8> bytes = bytes_of(text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compile_ies_source("lights/bad.ies", bytes)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
    std::string dark = PEAK_AT_30;
    for (const char *row : {"100 200 300 900 300 200 100 50 20 0", "100 200 300 500 300 200 100 50 20 0"})
        dark.replace(dark.find(row), std::strlen(row), "0 0 0 0 0 0 0 0 0 0");
    std::vector<u8> bytes = bytes_of(dark);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(compile_ies_source("lights/dark.ies", bytes));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("emits no light"), std::string::npos);
}

} // namespace ies_source_test
} // namespace ironfern::data_tool
