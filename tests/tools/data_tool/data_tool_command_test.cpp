/*
 * Runs the data tool as a separate program and checks its exit code and the text it prints. Each
 * test lays out a small game in a temporary directory, hands DATA_TOOL_PATH and the arguments to
 * run_program, and searches the returned stderr and stdout for fragments. One table covers the
 * command line itself, while the other tests change the game's files and build them. The expected
 * codes are 0 for success, 1 for a source the tool refuses and 2 for a misused command line. Where
 * inspect follows a build, it reads that build's output, so the build has to succeed first.
 */
#include "support/run_program.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern::test {
namespace {

// The smallest game the tool builds, plus what a case adds.
void write_game(const TempDirectory &dir, const std::string &folder)
{
    // The folder must exist before the files go in. The three files depend on each other:
    // settings.ini names the boot package and script, and boot.package lists boot.lua, so a test
    // that rewrites the package has to keep that line.
    dir.make_directory(folder);
    dir.write(folder + "/settings.ini", "boot_package = \"boot\"\nboot_script = \"boot\"\n");
    dir.write(folder + "/boot.package", "boot.lua\n");
    dir.write(folder + "/boot.lua", "function init() end\n");
}

struct Case {
    const char *what;
    std::vector<std::string> arguments; // "$G": the game's folder, "$D": the test's folder
    int exit_code;
    const char *err; // a part of stderr ("" for none expected)
    const char *out; // a part of stdout
};

TEST(DataToolCommand, EachMisuseIsNamedWithItsExitCode)
{
    // Rows with code 2 fail on the arguments alone. Those with code 1 are well formed but point at
    // a folder that is absent or has no settings.ini.
    const Case cases[] = {
        {"no command", {}, 2, "data_tool: no command given", ""},
        {"help", {"--help"}, 0, "", "usage: data_tool build --database"},
        {"help after a command", {"build", "--bundles", "--help"}, 0, "", "usage:"},
        {"unknown command", {"frob"}, 2, "unknown command \"frob\"", ""},
        {"build without anything", {"build"}, 2, "data_tool build: name the layout", ""},
        {"build, layout not first", {"build", "$G", "$D/out"}, 2, "name the layout before the source", ""},
        {"build, unknown layout", {"build", "--zip", "$G", "$D/out"}, 2, "unknown option \"--zip\"", ""},
        {"build, unknown option later",
         {"build", "--bundles", "$G", "$D/out", "--fast"},
         2,
         "build --bundles: unknown option \"--fast\"",
         ""},
        {"build, no source", {"build", "--mod"}, 2, "build --mod: missing <source> and <output file>", ""},
        {"build, no output", {"build", "--bundles", "$G"}, 2, "missing <output> after the source", ""},
        {"bundles take no mods", {"build", "--bundles", "$G", "$D/out", "$G"}, 2, "unexpected argument", ""},
        {"output is the source", {"build", "--database", "$G", "$G"}, 2, "is inside the source", ""},
        {"output inside the source", {"build", "--bundles", "$G", "$G/data/out"}, 2, "is inside the source", ""},
        {"mod file inside the mod", {"build", "--mod", "$G", "$G/my.mod_bundle"}, 2, "is inside the source", ""},
        {"a sibling with the same prefix is outside", {"build", "--bundles", "$G", "$G-out"}, 0, "", "bundle"},
        {"source missing", {"build", "--database", "$D/none", "$D/out"}, 1, "source \"$D/none\" is not a folder", ""},
        {"no settings.ini", {"build", "--database", "$D/nosettings", "$D/out"}, 1, "has no settings.ini", ""},
        {"a mod needs no settings.ini", {"build", "--mod", "$D/nosettings", "$D/mod.bundle"}, 0, "", "mod "},
        {"inspect without output", {"inspect"}, 2, "inspect: missing <output>", ""},
        {"inspect --source without folder", {"inspect", "--source"}, 2, "--source needs the source folder", ""},
        {"inspect, two outputs", {"inspect", "$D/a", "$D/b"}, 2, "unexpected argument \"$D/b\"", ""},
        {"inspect, unknown option", {"inspect", "--all", "$D/a"}, 2, "unknown option \"--all\"", ""},
        {"load without package", {"load", "$D/out"}, 2, "load: missing <package> after the output", ""},
        {"load, extra argument", {"load", "$D/out", "boot", "more"}, 2, "unexpected argument \"more\"", ""},
    };
    for (const Case &c : cases) {
        // A new directory for each row keeps the output of a build that succeeds away from the
        // rows after it.
        TempDirectory dir;
        write_game(dir, "game");
        // This folder serves two rows: --database refuses it for want of settings.ini, while --mod
        // builds it.
        dir.make_directory("nosettings");
        dir.write("nosettings/boot.lua", "return {}\n");
        // Puts the real paths in for the marks: "$G/data/out" becomes a path inside the game's
        // folder, but "$G-out" becomes its sibling "game-out", which shares the prefix and must
        // still count as outside.
        auto expand = [&](std::string text) {
            for (auto [from, to] : {std::pair<std::string, std::string>{"$G", dir / "game"}, {"$D", dir.path()}}) {
                // The search goes on behind the inserted path, so a path that itself held the mark
                // could not make this loop forever.
                for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                    text.replace(at, from.size(), to);
            }
            return text;
        };
        std::vector<std::string> arguments{DATA_TOOL_PATH};
        for (const std::string &argument : c.arguments)
            arguments.push_back(expand(argument));
        const RunResult result = run_program(arguments, dir.path());
        EXPECT_EQ(result.exit_code, c.exit_code) << c.what << "\n" << result.err;
        // The expected text is expanded too, because some messages quote the path they were given,
        // such as source "$D/none".
        EXPECT_NE(result.err.find(expand(c.err)), std::string::npos) << c.what << ": stderr is\n" << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << c.what << ": stdout is\n" << result.out;
        // A misuse also has to point to the help; rows with code 1 are not held to this, as their
        // command line was in order.
        if (c.exit_code == 2) {
            EXPECT_NE(result.err.find("run \"data_tool --help\" for the usage"), std::string::npos) << c.what;
        }
    }
}

TEST(DataToolCommand, ALuaSyntaxErrorFailsTheBuildWithFileAndLine)
{
    for (const char *layout : {"--database", "--bundles", "--mod"}) {
        TempDirectory dir;
        write_game(dir, "game");
        dir.make_directory("game/scripts");
        dir.write("game/scripts/broken.lua", "local a = 1\n\nlocal b = = 2\n");
        dir.write("game/boot.package", "boot.lua\nscripts/broken.lua\n");
        const RunResult result = run_program({DATA_TOOL_PATH, "build", layout, dir / "game", dir / "out"}, dir.path());
        EXPECT_EQ(result.exit_code, 1) << layout;
        EXPECT_NE(result.err.find("data_tool: scripts/broken.lua:3: unexpected symbol near '='"), std::string::npos)
            << layout << ": " << result.err;
        EXPECT_FALSE(dir.exists("out/exploded_database.db")) << layout;
    }
}

TEST(DataToolCommand, FilesOfUnknownTypesAreSkippedWithAWarning)
{
    // The two extra files differ in their type alone: neither holds real data, yet txt is unknown
    // to the engine and gets a warning, while texture is a known type and passes without a word.
    TempDirectory dir;
    write_game(dir, "game");
    dir.write("game/notes.txt", "not data");
    dir.write("game/sword.texture", "pixels");
    dir.write("game/boot.package", "boot.lua\nsword.texture\n");
    RunResult result = run_program({DATA_TOOL_PATH, "build", "--database", dir / "game", dir / "out"}, dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("warning: \"notes.txt\" skipped: the engine loads no resources of type \"txt\""),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("sword.texture"), std::string::npos) << result.err;
    // Of the five files in the folder, settings.ini and notes.txt are not counted, which leaves
    // three.
    EXPECT_NE(result.out.find("3 resources"), std::string::npos) << result.out; // boot.lua, sword, the package

    // A package that lists a skipped file cannot be built.
    dir.write("game/boot.package", "boot.lua\nnotes.txt\n");
    // The same file that only caused a warning while no package listed it is now an error,
    // reported at its line in boot.package.
    result = run_program({DATA_TOOL_PATH, "build", "--bundles", dir / "game", dir / "out2"}, dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("boot.package:2: \"notes.txt\" is not in the source"), std::string::npos) << result.err;
}

// Bundles stream most sources from file to output unread: a compiled kind left out of that rule would reach the
// engine as its source text.
TEST(DataToolCommand, EveryLayoutCompilesFlowSources)
{
    for (const char *layout : {"--database", "--bundles"}) {
        TempDirectory dir;
        write_game(dir, "game");
        // A flow without nodes is valid and gives a summary that is easy to predict: zero nodes
        // and zero externals.
        dir.write("game/empty.flow", "nodes = []\n");
        dir.write("game/boot.package", "boot.lua\nempty.flow\n");
        RunResult result = run_program({DATA_TOOL_PATH, "build", layout, dir / "game", dir / "out"}, dir.path());
        // ASSERT, because inspect would have nothing meaningful to read after a failed build.
        ASSERT_EQ(result.exit_code, 0) << layout << ": " << result.err;
        // The counts come from reading the built resource back, so source text copied through
        // unchanged would not pass for a compiled flow.
        result = run_program({DATA_TOOL_PATH, "inspect", dir / "out"}, dir.path());
        EXPECT_EQ(result.exit_code, 0) << layout << ": " << result.err;
        EXPECT_NE(result.out.find("flow: 0 nodes, 0 externals"), std::string::npos) << layout << ": " << result.out;
    }
}

} // namespace
} // namespace ironfern::test
