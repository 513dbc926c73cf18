/*
 * Builds one bundle with three levels, one good and two damaged in different ways, and runs the
 * data tool's inspect command on it. The bundle and its stream file are written directly with
 * BundleWriter, so the damaged levels reach inspect without going through a build. The output must
 * then hold the good level's tables and a reason for each refused one.
 */
#include "foundation/id_string.h"
#include "resource/bundle_name.h"
#include "support/level_fixture.h"
#include "support/run_program.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"
#include "world/level_resource.h"

#include <gtest/gtest.h>

#include <string>

namespace ironfern::test {
namespace data_tool_level_report_test {

// Inspecting built bundles checks each level as the engine's loader does: a good one shows its tables, a damaged
// one (or one whose embedded unit the unit reader refuses) why the engine refuses it, and the inspection then fails.
TEST(DataToolLevelInspection, LevelsShowTheirTablesOrWhyTheyAreRefused)
{
    TempDirectory dir;
    char bundle[BUNDLE_NAME_CAPACITY];
    bundle_name(IdString64("levels").id, bundle);
    LevelWritten damaged = write_level(full_level());
    // The level has three units, numbered 0 to 2, so 3 is the first index out of range. The change
    // is made in the bytes already written.
    corrupt_level_u32(damaged, "light_override[0].unit_index", 3);
    LevelDesc bad_unit = full_level();
    // This damage goes in before writing, so it sits inside the embedded unit and is reported as
    // the fault of volume unit 1.
    bad_unit.volume_units[1].resize(10);
    const BundleWriter writer =
        BundleWriter()
            .resource(LevelResource::RESOURCE_TYPE, IdString64("good").id, write_level(full_level()).bytes)
            .resource(LevelResource::RESOURCE_TYPE, IdString64("bad").id, damaged.bytes)
            .resource(LevelResource::RESOURCE_TYPE, IdString64("bad_unit").id, write_level(bad_unit).bytes);
    // Both files share the name derived from the id of "levels"; the stream file only adds
    // ".stream".
    ASSERT_TRUE(write_whole_file(dir / (std::string("bundles/") + bundle), writer.bundle()));
    ASSERT_TRUE(write_whole_file(dir / (std::string("bundles/") + bundle + ".stream"), writer.stream_file()));

    const RunResult result = run_program({DATA_TOOL_PATH, "inspect", dir / "bundles"}, dir.path());
    // One refused level is enough for exit code 1, yet the report must still cover all three.
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("level: 3 units (1 background), 1 light overrides, 1 camera overrides"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("2 volume units, 2 triggers"), std::string::npos) << result.out;
    EXPECT_NE(
        result.out.find("2 stories, 3 material overrides on 2 units, navigation, scatter, sound scape of 2 sources, "
                        "entities"),
        std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("level DAMAGED: light override 0 names unit 3 of 3"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("level DAMAGED: its volume unit 1: "), std::string::npos) << result.out;
}

} // namespace data_tool_level_report_test
} // namespace ironfern::test
