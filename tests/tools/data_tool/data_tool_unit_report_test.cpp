#include "foundation/id_string.h"
#include "render/unit_resource.h"
#include "resource/bundle_name.h"
#include "support/run_program.h"
#include "support/temp_directory.h"
#include "support/unit_resource_fixture.h"
#include "writers/bundle_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace ironfern::test {
namespace {

// Inspecting built bundles reads each unit resource with the engine's reader: a good one shows its sections, a
// damaged one why the engine refuses it, and the inspection then fails.
TEST(DataToolUnitInspection, UnitsShowTheirSectionsOrWhyTheyAreRefused)
{
    TempDirectory dir;
    char bundle[BUNDLE_NAME_CAPACITY];
    bundle_name(IdString64("units").id, bundle);
    UnitWritten damaged = write_unit_resource(full_unit());
    corrupt_u32(damaged, "geometry[0].channels", 17);
    const BundleWriter writer = BundleWriter()
                                    .resource(UnitResource::RESOURCE_TYPE, IdString64("good").id,
                                              write_unit_resource(full_unit()).bytes)
                                    .resource(UnitResource::RESOURCE_TYPE, IdString64("bad").id, damaged.bytes);
    ASSERT_TRUE(write_whole_file(dir / (std::string("bundles/") + bundle), writer.bundle()));
    ASSERT_TRUE(write_whole_file(dir / (std::string("bundles/") + bundle + ".stream"), writer.stream_file()));

    const RunResult result = run_program({DATA_TOOL_PATH, "inspect", dir / "bundles"}, dir.path());
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("unit: 2 geometries, 1 skins, 3 nodes, 2 meshes, 1 actors"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("unit DAMAGED: geometry 0: 17 vertex channels"), std::string::npos) << result.out;
}

} // namespace
} // namespace ironfern::test
