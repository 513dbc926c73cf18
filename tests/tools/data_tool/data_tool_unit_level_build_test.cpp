// The data tool run on a game with unit and level sources: a good tree builds and its inspection shows the compiled
// nodes and placed units; a tree with faulty sources fails the build (exit code 1) naming each fault's file, line
// and key, all in one run.
#include "support/run_program.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <string>

namespace ironfern::test {
namespace data_tool_unit_level_build_test {

void write_game(const TempDirectory &dir, const std::string &crate, const std::string &yard)
{
    dir.make_directory("game");
    dir.make_directory("game/units");
    dir.write("game/settings.ini", "boot_package = \"boot\"\nboot_script = \"boot\"\n");
    dir.write("game/boot.package", "boot.lua\nyard.level\nunits/crate.unit\n");
    dir.write("game/boot.lua", "function init() end\n");
    dir.write("game/units/crate.unit", crate);
    dir.write("game/yard.level", yard);
}

TEST(DataToolUnitLevelBuild, SourcesBuildAndInspectOrFailNamingFileLineAndKey)
{
    {
        TempDirectory dir;
        write_game(dir,
                   "nodes = [\n{ name = \"root\" }\n{ name = \"lid\", parent = \"root\", position = [0, 0.5, 0] }\n]\n",
                   "units = [{ unit = \"units/crate\", position = [2, 0, 3] }]\n");
        const RunResult built =
            run_program({DATA_TOOL_PATH, "build", "--bundles", dir / "game", dir / "out"}, dir.path());
        ASSERT_EQ(built.exit_code, 0) << built.err;
        const RunResult shown =
            run_program({DATA_TOOL_PATH, "inspect", "--source", dir / "game", dir / "out"}, dir.path());
        EXPECT_EQ(shown.exit_code, 0) << shown.out << shown.err;
        for (const char *line : {"node 0: a root at (0, 0, 0)", "node 1: under node 0 at (0, 0.5, 0)", "level: 1 units",
                                 "unit 0: units/crate at (2, 0, 3)"})
            EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
    }
    TempDirectory dir;
    write_game(dir,
               "nodes = [\n{ name = \"root\" }\n{ name = \"lid\", parent = \"rot\" }\n"
               "{ name = \"knob\", pose = [1 0 0 0 0 1 0 0 0 0 1 0 0 0 1] }\n]\n",
               "units = [\n{ unit = \"units/barrel\" }\n]\n");
    const RunResult built = run_program({DATA_TOOL_PATH, "build", "--database", dir / "game", dir / "out"}, dir.path());
    EXPECT_EQ(built.exit_code, 1);
    for (const char *fault : {"units/crate.unit:3: nodes[1].parent: no node named \"rot\" before this one",
                              "units/crate.unit:4: nodes[2].pose: holds 16 numbers, not 15",
                              "yard.level:2: units[0].unit: no unit \"units/barrel\""})
        EXPECT_NE(built.err.find(fault), std::string::npos) << fault << "\n" << built.err;
}

// A clip builds against the bones of its unit, whose "bones" resource the package lists; the package loads whole.
// A clip naming a bone the unit lacks fails the build with its file, line and key.
TEST(DataToolUnitLevelBuild, ClipsAndTheBonesOfTheirUnitBuildAndLoad)
{
    for (bool good : {true, false}) {
        TempDirectory dir;
        write_game(
            dir, "nodes = [{ name = \"root\" }\n{ name = \"lid\", parent = \"root\" }]\nbones = [\"root\", \"lid\"]\n",
            "units = [{ unit = \"units/crate\" }]\n");
        dir.write("game/boot.package",
                  "boot.lua\nyard.level\nunits/crate.unit\nunits/crate.bones\nunits/bob.animation\n");
        dir.write("game/units/bob.animation",
                  std::string("unit = \"units/crate\"\nlength = 1\nbones = [\n{ name = \"") + (good ? "lid" : "lod") +
                      "\", position = [{ time = 1, value = [0, 1, 0] }] }\n]\n");
        const RunResult built =
            run_program({DATA_TOOL_PATH, "build", "--bundles", dir / "game", dir / "out"}, dir.path());
        if (!good) {
            EXPECT_EQ(built.exit_code, 1);
            EXPECT_NE(built.err.find("units/bob.animation:4: bones[0].name: \"units/crate\" has no bone named \"lod\""),
                      std::string::npos)
                << built.err;
            continue;
        }
        ASSERT_EQ(built.exit_code, 0) << built.err;
        const RunResult loaded = run_program({DATA_TOOL_PATH, "load", dir / "out", "boot"}, dir.path());
        EXPECT_EQ(loaded.exit_code, 0) << loaded.out << loaded.err;
        const RunResult shown =
            run_program({DATA_TOOL_PATH, "inspect", "--source", dir / "game", dir / "out"}, dir.path());
        EXPECT_EQ(shown.exit_code, 0) << shown.out << shown.err;
        for (const char *line : {"bones      units/crate", "animation  units/bob"})
            EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
    }
}

} // namespace data_tool_unit_level_build_test
} // namespace ironfern::test
