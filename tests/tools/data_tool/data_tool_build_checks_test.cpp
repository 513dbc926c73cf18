#include "support/run_program.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern::test {
namespace {

// A game whose boot package holds only the boot script; the source also has a level, a unit and two scripts that
// no package lists, for the boot script to name.
void write_unpackaged_game(const TempDirectory &dir, const std::string &boot_script)
{
    dir.make_directory("game");
    dir.make_directory("game/units");
    dir.make_directory("game/sub");
    dir.write("game/settings.ini", "boot_package = \"boot\"\nboot_script = \"boot\"\n");
    dir.write("game/boot.package", "boot.lua\n");
    dir.write("game/boot.lua", boot_script);
    dir.write("game/units/box.unit", "nodes = [ { name = \"root\" } ]\n");
    dir.write("game/arena.level", "units = [ { unit = \"units/box\" } ]\n");
    dir.write("game/extra.lua", "return 1\n");
    dir.write("game/sub/mod.lua", "return 2\n");
}

// What the boot script names by a literal, found where Lua would call it and nowhere else: not in comments or long
// strings, not from an expression; require's dotted names are paths, and Lua's own modules are no resources.
TEST(DataToolBuildChecks, ABootScriptsLiteralsMustBeInAPackage)
{
    struct Case {
        const char *what;
        const char *script;
        const char *message; // the error, or "" for a build that passes without a word about packages
    };
    const Case cases[] = {
        {"a level", "local w\n\nWorld.load_level(w, \"arena\")\n",
         "boot.lua:3: World.load_level names \"arena\", which no package lists; add \"arena.level\" to boot.package"},
        {"a unit after a nested first argument", "ironfern.World.spawn_unit(get(w, {1, 2}), 'units/box', V(0, 1))\n",
         "boot.lua:1: World.spawn_unit names \"units/box\", which no package lists; add \"units/box.unit\""},
        {"require without parentheses", "local x = require \"extra\"\n",
         "boot.lua:1: require names \"extra\", which no package lists; add \"extra.lua\" to boot.package"},
        {"a dotted require", "\nlocal m = require(\"sub.mod\")\n", "boot.lua:2: require names \"sub/mod\""},
        {"a unit not in the source", "World.spawn_unit(w, \"units/crate\")\n",
         "boot.lua:1: World.spawn_unit names \"units/crate\", which is not in the source"},
        {"a line comment", "-- World.load_level(w, \"arena\")\n", ""},
        {"a long comment", "--[==[\nWorld.load_level(w, \"arena\")\n]==]\n", ""},
        {"a long string", "local s = [[World.load_level(w, \"arena\")]]\n", ""},
        {"a variable", "local name = 'arena'\nWorld.load_level(w, name)\n", ""},
        {"an expression", "World.load_level(w, \"are\" .. \"na\")\n", ""},
        {"another function's name", "my_load_level(w, \"arena\")\n", ""},
        {"Lua's own module", "local bit = require \"bit\"\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory dir;
        write_unpackaged_game(dir, c.script);
        RunResult result = run_program({DATA_TOOL_PATH, "build", "--database", dir / "game", dir / "out"}, dir.path());
        if (c.message[0]) {
            EXPECT_EQ(result.exit_code, 1) << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            EXPECT_FALSE(dir.exists("out")) << "a refused build wrote its output";
        } else {
            EXPECT_EQ(result.exit_code, 0) << result.err;
            EXPECT_EQ(result.err.find("package"), std::string::npos) << result.err;
        }
    }
}

// settings.ini against the keys the engine reads: a key of another type, a missing boot key, a boot package that is
// not in the source. Keys the engine does not read are the game's; settings that include others may hold the boot
// keys there.
TEST(DataToolBuildChecks, SettingsKeysHaveTheTypesTheEngineReads)
{
    struct Case {
        const char *what;
        const char *settings;
        const char *message; // "" when the build passes
    };
    const Case cases[] = {
        {"a whole number with a fraction", "boot_package = \"boot\"\nboot_script = \"boot\"\nbuild = 1.5\n",
         "settings.ini:3: build: a whole number, got a number"},
        {"a group that is no object", "boot_package = \"boot\"\nboot_script = \"boot\"\nwin32 = 3\n",
         "settings.ini:3: win32: an object, got a number"},
        {"a nested key", "boot_package = \"boot\"\nboot_script = \"boot\"\nphysx = {\n\tstep_frequency = \"60\"\n}\n",
         "settings.ini:4: physx.step_frequency: a whole number, got a string"},
        {"a boolean for a text", "boot_package = \"boot\"\nboot_script = \"boot\"\nwin32 = { save_dir = true }\n",
         "settings.ini:3: win32.save_dir: a string, got a boolean"},
        {"no boot script", "boot_package = \"boot\"\n", "settings.ini: boot_script is missing"},
        {"an empty boot package", "boot_package = \"\"\nboot_script = \"boot\"\n", "settings.ini: boot_package is missing"},
        {"a boot package not in the source", "boot_package = \"main\"\nboot_script = \"boot\"\n",
         "settings.ini:1: boot_package: no package \"main\" (no \"main.package\" in the source)"},
        {"a boot script not in the source", "boot_package = \"boot\"\nboot_script = \"main\"\n",
         "settings.ini:2: boot_script: no script \"main\""},
        {"the game's own keys", "boot_package = \"boot\"\nboot_script = \"boot\"\nspeed = \"fast\"\nbuild = 7\n", ""},
        {"boot keys in an included file", "INCLUDE = \"more\"\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory dir;
        write_unpackaged_game(dir, "function init() end\n");
        dir.write("game/settings.ini", c.settings);
        dir.write("game/more.ini", "boot_package = \"boot\"\nboot_script = \"boot\"\n");
        RunResult result = run_program({DATA_TOOL_PATH, "build", "--bundles", dir / "game", dir / "out"}, dir.path());
        if (c.message[0]) {
            EXPECT_EQ(result.exit_code, 1) << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.exit_code, 0) << result.err;
        }
    }
}

// Names beside the data: both layouts get them and inspect names ids from them; --no-names leaves them out and
// takes away a file an earlier build left.
TEST(DataToolBuildChecks, NamesAreWrittenBesideTheDataUnlessLeftOut)
{
    TempDirectory dir;
    write_unpackaged_game(dir, "function init() end\n");
    dir.write("game/boot.package", "boot.lua\narena.level\nunits/box.unit\n");
    for (const char *layout : {"--database", "--bundles"}) {
        SCOPED_TRACE(layout);
        RunResult result = run_program({DATA_TOOL_PATH, "build", layout, dir / "game", dir / "out"}, dir.path());
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const std::string names = "\n" + dir.read("out/id_names.txt");
        for (const char *name : {"boot\n", "units/box\n", "arena\n", "root\n", "level\n", "package\n"})
            EXPECT_NE(names.find(std::string("\n") + name), std::string::npos) << name << " in\n" << names;
        result = run_program({DATA_TOOL_PATH, "inspect", dir / "out"}, dir.path());
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.out.find("units/box"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("#ID["), std::string::npos) << result.out;
    }
    RunResult result =
        run_program({DATA_TOOL_PATH, "build", "--bundles", "--no-names", dir / "game", dir / "out"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(dir.exists("out/id_names.txt"));
    result = run_program({DATA_TOOL_PATH, "build", "--database", "--no-names", dir / "game", dir / "out2"}, dir.path());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find("only build --bundles takes it"), std::string::npos) << result.err;
}

} // namespace
} // namespace ironfern::test
