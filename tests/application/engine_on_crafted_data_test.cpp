// The engine program started on copies of the sample game's bundles in which one file is crafted: a damaged boot
// bundle ends the run with an error, a crafted mod is skipped with a warning while the game runs on, and scripts
// come only from the game's data. The program and the sample's data are found in the build folder, which the
// build names to these tests (IRONFERN_BUILD_DIR).
#include "foundation/id_string.h"
#include "resource/bundle_name.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"
#include "writers/mod_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace ironfern::application_test {
namespace engine_on_crafted_data_test {

namespace fs = std::filesystem;

const u64 LUA_TYPE = IdString64("lua").id;
const u64 DATA_TYPE = IdString64("data").id;

struct EngineRun {
    int exit_code = -1;
    std::string output;
    double seconds = 0;
};

// Runs the engine headless on the bundle folder data, in the working directory cwd; standard output and error
// together.
EngineRun run_engine(const std::string &data, const std::string &cwd, const std::string &log_path)
{
    const std::string engine_path = std::string(std::getenv("IRONFERN_BUILD_DIR")) + "/src/main/ironfern";
    const char *engine = engine_path.c_str();
    std::vector<std::string> arguments = {engine, "--bundle-dir", data, "--no-rendering", "--no-console"};
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    EngineRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int spawned = posix_spawn(&child, engine, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
    if (spawned != 0)
        return run;
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(log_path, std::ios::binary);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

// A "lua" resource: its byte count, four unread bytes, the text.
std::vector<u8> lua_resource(const std::string &text)
{
    std::vector<u8> bytes(8, 0);
    const u32 size = u32(text.size());
    std::memcpy(bytes.data(), &size, 4);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

const char WORKING_BOOT[] = "function init() print('crafted boot: init') end\n"
                            "function update() ironfern.Application.quit() end\n"
                            "function render() end\nfunction shutdown() end\n";

// The decoded bytes of a boot bundle: a large "data" resource (three blocks and more), then the boot script.
std::vector<u8> boot_decoded(const std::string &script)
{
    test::BundleWriter writer;
    writer.resource(DATA_TYPE, IdString64("padding").id, test::compressible_bytes(200000));
    writer.resource(LUA_TYPE, IdString64("boot").id, lua_resource(script));
    return writer.decoded();
}

// Where the boot script's record stands in boot_decoded: listing, then the padding's record.
constexpr u64 BOOT_RECORD = 12 + 2 * 16 + 32 + 200000;

struct EngineFixture : ::testing::Test {
    test::TempDirectory directory;
    std::string data = directory / "data";
    std::string boot_bundle;

    void SetUp() override
    {
        const char *build = std::getenv("IRONFERN_BUILD_DIR");
        if (!build)
            GTEST_SKIP() << "IRONFERN_BUILD_DIR is set by the build's test configuration";
        fs::copy(std::string(build) + "/samples/hello/bundles", data, fs::copy_options::recursive);
        char name[BUNDLE_NAME_CAPACITY];
        bundle_name(IdString64("boot").id, name);
        boot_bundle = data + "/" + name;
        ASSERT_TRUE(fs::exists(boot_bundle));
    }
    void write(const std::string &path, const std::vector<u8> &bytes)
    {
        ASSERT_TRUE(test::write_whole_file(path, bytes));
    }
    EngineRun start_engine(const std::string &cwd = "")
    {
        EngineRun result = run_engine(data, cwd.empty() ? directory.path() : cwd, directory / "engine.log");
        // The figure for the record; a run is a few tenths of a second, the issue allows five.
        std::printf("engine run: exit code %d after %.2f seconds\n", result.exit_code, result.seconds);
        return result;
    }
};

TEST_F(EngineFixture, ADamagedBootBundleEndsTheRunWithAnErrorNamingIt)
{
    struct Case {
        const char *what;
        std::function<std::vector<u8>()> make;
        const char *named; // in the output
    };
    const Case cases[] = {
        {"a listing that claims 268 million resources",
         [] {
             std::vector<u8> decoded = boot_decoded(WORKING_BOOT);
             const u32 count = 0x10000000;
             std::memcpy(decoded.data() + 4, &count, 4);
             return test::BundleWriter::write_bundle_file(decoded);
         },
         "lists 268435456 resources"},
        {"a boot script record larger than the file",
         [] {
             std::vector<u8> decoded = boot_decoded(WORKING_BOOT);
             const u32 size = 0x7ffffff0;
             std::memcpy(decoded.data() + BOOT_RECORD + 24, &size, 4);
             return test::BundleWriter::write_bundle_file(decoded);
         },
         "Could not read"},
        {"a corrupt third block",
         [] {
             std::vector<u8> file = test::BundleWriter::write_bundle_file(boot_decoded(WORKING_BOOT));
             const u64 third = test::bundle_block_offset(file, 2);
             u32 stored;
             std::memcpy(&stored, file.data() + third, 4);
             std::memset(file.data() + third + 4, 0xa5, stored);
             return file;
         },
         "Corrupt compressed data in block"},
        {"a file cut short",
         [] {
             std::vector<u8> file = test::BundleWriter::write_bundle_file(boot_decoded(WORKING_BOOT));
             file.resize(test::bundle_block_offset(file, 3) + 3);
             return file;
         },
         "Could not read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write(boot_bundle, c.make());
        EngineRun result = start_engine();
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_NE(result.output.find(c.named), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("crafted boot: init"), std::string::npos) << result.output;
    }
    // The same bundle undamaged runs.
    write(boot_bundle, test::BundleWriter::write_bundle_file(boot_decoded(WORKING_BOOT)));
    EngineRun result = start_engine();
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("crafted boot: init"), std::string::npos) << result.output;
}

TEST_F(EngineFixture, ABootScriptThatDoesNotCompileIsNamedWithItsLine)
{
    write(boot_bundle, test::BundleWriter::write_bundle_file(
                           boot_decoded("function init()\nprint('fine')\nend\nfunction update(\nend\n")));
    EngineRun result = start_engine();
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_NE(result.output.find("error loading module 'boot' from lua resource `boot`"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("boot.lua:5:"), std::string::npos) << result.output;
}

TEST_F(EngineFixture, ABootLuaInTheWorkingDirectoryIsNeverRun)
{
    // In the folder the engine starts from, and also the name Lua's own searchers would try.
    directory.write("boot.lua", "print('STRAY BOOT RAN') function init() end function update() "
                                "ironfern.Application.quit() end function render() end function shutdown() end\n");
    struct Case {
        const char *what;
        std::vector<u8> bundle;
    };
    test::BundleWriter without_script;
    without_script.resource(DATA_TYPE, IdString64("padding").id, {1, 2, 3});
    const Case cases[] = {
        {"the boot package lacks the boot script", without_script.bundle()},
        {"the boot script does not compile", test::BundleWriter::write_bundle_file(boot_decoded("function (\n"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write(boot_bundle, c.bundle);
        EngineRun result = start_engine(directory.path());
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_EQ(result.output.find("STRAY BOOT RAN"), std::string::npos) << result.output;
    }
}

// A "strings" resource whose text offset points far outside it, in the boot package: refused when it loads, so
// the script's lookup answers nil and the game runs on.
TEST_F(EngineFixture, ACraftedStringsResourceIsRefusedAndLookupsAnswerNil)
{
    const u32 words[] = {0, 1, 1, IdString32("en").id, IdString32("k").id, 0x7ffffff0u, 0x0069480au};
    std::vector<u8> strings(sizeof words);
    std::memcpy(strings.data(), words, sizeof words);
    test::BundleWriter writer;
    writer.resource(IdString64("strings").id, IdString64("menu").id, strings);
    writer.resource(
        LUA_TYPE, IdString64("boot").id,
        lua_resource("function init() print('lookup: ' .. tostring(ironfern.Localizer('menu'):lookup('k'))) "
                     "end function update() ironfern.Application.quit() end function render() end "
                     "function shutdown() end\n"));
    write(boot_bundle, writer.bundle());
    EngineRun result = start_engine();
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("lookup: nil"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("is damaged: a text offset points outside its texts"), std::string::npos)
        << result.output;
}

TEST_F(EngineFixture, ACraftedModIsSkippedWithAWarningWhileTheGameRunsOn)
{
    struct Case {
        const char *what;
        std::vector<u8> file;
    };
    test::BundleWriter description;
    description.resource(test::MOD_RESOURCE_TYPE, test::MOD_RESOURCE_TYPE, test::ModWriter::mod_resource("crafted"));
    std::vector<u8> huge_listing = description.decoded();
    const u32 count = 0x10000000;
    std::memcpy(huge_listing.data() + 4, &count, 4);
    std::vector<u8> huge_record = description.decoded();
    const u32 size = 0xfffffff0u;
    std::memcpy(huge_record.data() + 12 + 16 + 24, &size, 4);
    const Case cases[] = {
        {"a listing that claims 268 million resources", test::BundleWriter::write_bundle_file(huge_listing)},
        {"a description that claims 4 GiB", test::BundleWriter::write_bundle_file(huge_record)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // After the sample's own mod in name order, so the sample still shows its mod first.
        write(data + "/mods/zz_crafted", c.file);
        EngineRun result = start_engine();
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_NE(result.output.find("zz_crafted"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("the mod says"), std::string::npos) << result.output;
    }
}

} // namespace engine_on_crafted_data_test
} // namespace ironfern::application_test
