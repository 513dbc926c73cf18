// The data tool's reading commands on crafted bundles: "load" exits non-zero when a resource failed, "inspect"
// reports a record that claims more than the data holds and exits non-zero, also when the address space is too
// small for what the record claims. The tool is found in the build folder the build names (IRONFERN_BUILD_DIR).
#include "foundation/id_string.h"
#include "resource/bundle_name.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ironfern::application_test {
namespace data_tool_on_crafted_data_test {

const u64 DATA_TYPE = IdString64("data").id;

struct ToolRun {
    int exit_code = -1;
    std::string output;
};

// Runs the data tool with arguments; address_space, when not 0, limits the child's address space in bytes.
ToolRun run_data_tool(const std::vector<std::string> &arguments, const std::string &log_path, u64 address_space)
{
    const std::string tool = std::string(std::getenv("IRONFERN_BUILD_DIR")) + "/tools/data_tool/data_tool";
    std::vector<std::string> all = {tool};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, 1);
        dup2(log, 2);
        if (address_space) {
            rlimit limit{address_space, address_space};
            setrlimit(RLIMIT_AS, &limit);
        }
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    ToolRun run;
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(log_path, std::ios::binary);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

struct DataToolFixture : ::testing::Test {
    test::TempDirectory directory;
    std::string bundle_path;

    void SetUp() override
    {
        if (!std::getenv("IRONFERN_BUILD_DIR"))
            GTEST_SKIP() << "IRONFERN_BUILD_DIR is set by the build's test configuration";
        char name[BUNDLE_NAME_CAPACITY];
        bundle_name(IdString64("crafted").id, name);
        bundle_path = directory / ("data/" + std::string(name));
    }
    // Two resources of 100,000 bytes (four blocks) as the decoded bytes of a bundle.
    static std::vector<u8> decoded()
    {
        test::BundleWriter writer;
        writer.resource(DATA_TYPE, IdString64("first").id, test::compressible_bytes(100000));
        writer.resource(DATA_TYPE, IdString64("second").id, test::compressible_bytes(100000));
        return writer.decoded();
    }
    ToolRun run(const std::vector<std::string> &arguments, u64 address_space = 0)
    {
        return run_data_tool(arguments, directory / "tool.log", address_space);
    }
};

TEST_F(DataToolFixture, LoadExitsNonZeroWhenABlockIsCorrupt)
{
    std::vector<u8> file = test::BundleWriter::write_bundle_file(decoded());
    ASSERT_TRUE(test::write_whole_file(bundle_path, file));
    ToolRun intact = run({"load", directory / "data", "crafted"});
    EXPECT_EQ(intact.exit_code, 0) << intact.output;

    const u64 third = test::bundle_block_offset(file, 2);
    u32 stored;
    std::memcpy(&stored, file.data() + third, 4);
    ASSERT_LT(stored, 0x10000u);
    std::memset(file.data() + third + 4, 0xa5, stored);
    ASSERT_TRUE(test::write_whole_file(bundle_path, file));
    ToolRun damaged = run({"load", directory / "data", "crafted"});
    EXPECT_EQ(damaged.exit_code, 1) << damaged.output;
    EXPECT_NE(damaged.output.find("Corrupt compressed data"), std::string::npos) << damaged.output;
}

TEST_F(DataToolFixture, InspectReportsARecordClaimingFourGigabytesWithoutAborting)
{
    // The second record claims 4 GiB and the stream's total a terabyte; the file holds a few kilobytes.
    std::vector<u8> bytes = decoded();
    const u64 second_size = 12 + 2 * 16 + 32 + 100000 + 24;
    const u32 claimed = 0xfffffff0u;
    std::memcpy(bytes.data() + second_size, &claimed, 4);
    std::vector<u8> file = test::BundleWriter::write_bundle_file(bytes);
    const u64 terabyte = 1ull << 40;
    std::memcpy(file.data() + 4, &terabyte, 8);
    ASSERT_TRUE(test::write_whole_file(bundle_path, file));
#if defined(IRONFERN_SANITIZED)
    // The sanitizers reserve terabytes of shadow memory and cannot start under a 1 GB address space.
    const u64 address_space = 0;
#else
    const u64 address_space = 1000000ull * 1024;
#endif
    ToolRun result = run({"inspect", directory / "data"}, address_space);
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_NE(result.output.find("UNREADABLE"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("larger"), std::string::npos) << result.output;
}

TEST_F(DataToolFixture, InspectRefusesAListingThatClaimsMoreThanTheFileHolds)
{
    std::vector<u8> bytes = decoded();
    const u32 count = 0x10000000;
    std::memcpy(bytes.data() + 4, &count, 4);
    ASSERT_TRUE(test::write_whole_file(bundle_path, test::BundleWriter::write_bundle_file(bytes)));
    ToolRun result = run({"inspect", directory / "data"});
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_NE(result.output.find("cannot be read"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("lists 268435456 resources"), std::string::npos) << result.output;
}

} // namespace data_tool_on_crafted_data_test
} // namespace ironfern::application_test
