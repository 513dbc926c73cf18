// Shrinking shadow views to the atlas: which records give way, where the work stops, and sums past 32 bits.
#include "foundation/memory.h"
#include "render/shadow_atlas_budget.h"
#include "render/shadow_light_selection.h"

#include <gtest/gtest.h>

#include <vector>

namespace ironfern {
namespace shadow_atlas_budget_test {

struct Fitted {
    std::vector<u32> resolutions; // in priority order
    u64 sum;
};

// Records of the given resolutions, already in priority order but stored back to front so that the items, not the
// storage, decide which record gives way first.
Fitted fit(const std::vector<u32> &resolutions, u32 atlas_width, u32 atlas_height, u32 min_resolution)
{
    const u32 n = u32(resolutions.size());
    Array<ShadowRecord> records(*default_allocator());
    records.resize(n);
    std::vector<ShadowSortItem> items(n);
    u64 sum = 0;
    for (u32 i = 0; i < n; ++i) {
        records[n - 1 - i].resolution = resolutions[i];
        items[i] = {~u64(i), n - 1 - i};
        sum += u64(resolutions[i]) * resolutions[i];
    }
    Fitted out{{}, fit_shadow_budget(items.data(), n, records.data(), atlas_width, atlas_height, sum, min_resolution)};
    for (u32 i = 0; i < n; ++i)
        out.resolutions.push_back(records[n - 1 - i].resolution);
    return out;
}

TEST(ShadowAtlasBudget, HalvesFromTheLowestPriorityUntilTheViewsFit)
{
    const struct {
        const char *what;
        std::vector<u32> before;
        u32 atlas_width, atlas_height, min_resolution;
        std::vector<u32> after;
        u64 sum;
    } cases[] = {
        {"stops as soon as the sum fits",
         {1024, 1024, 1024, 1024, 1024},
         2048,
         2048,
         128,
         {1024, 1024, 1024, 512, 512},
         3670016},
        {"already fits", {1024, 512}, 2048, 2048, 128, {1024, 512}, 1310720},
        {"views at the minimum are passed over", {256, 128, 128}, 256, 256, 128, {128, 128, 128}, 49152},
        {"several passes", {1024, 1024}, 512, 512, 16, {256, 256}, 131072},
        {"all at the minimum: one pass, nothing halved",
         {128, 128, 128, 128, 128},
         256,
         256,
         128,
         {128, 128, 128, 128, 128},
         81920},
        {"down to the minimum, then no further", {1024, 1024, 1024}, 64, 64, 64, {64, 64, 64}, 12288},
        {"a rectangular atlas", {1024, 1024}, 2048, 512, 128, {512, 512}, 524288},
        {"no views", {}, 0, 0, 128, {}, 0},
    };
    for (const auto &c : cases) {
        const Fitted f = fit(c.before, c.atlas_width, c.atlas_height, c.min_resolution);
        EXPECT_EQ(f.resolutions, c.after) << c.what;
        EXPECT_EQ(f.sum, c.sum) << c.what;
    }
}

// 256 views of 4096 squared sum to exactly 2^32 and 300 views past it: a 32-bit sum would wrap and leave the views
// too large for the atlas.
TEST(ShadowAtlasBudget, SumsPast32BitsStillFit)
{
    for (u32 n : {256u, 300u}) {
        const Fitted f = fit(std::vector<u32>(n, 4096), 16384, 16384, 64);
        u64 squares = 0;
        for (u32 i = 0; i < n; ++i) {
            squares += u64(f.resolutions[i]) * f.resolutions[i];
            if (i > 0)
                EXPECT_LE(f.resolutions[i], f.resolutions[i - 1]) << n << " views: lower priority gives way first";
        }
        EXPECT_EQ(f.sum, squares) << n;
        EXPECT_LE(f.sum, 16384ull * 16384) << n;
        EXPECT_LT(f.resolutions.back(), 4096u) << n;
    }
}

} // namespace shadow_atlas_budget_test
} // namespace ironfern
