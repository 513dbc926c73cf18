// Replays every checked-in corpus file through its target's function, so a build without libFuzzer still runs the
// inputs that once found a fault. One test per target; a target without a corpus, or a corpus without a target,
// fails.
#include "fuzz_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ironfern::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> target_names()
{
    u32 count = 0;
    const Target *all = targets(count);
    std::vector<std::string> names;
    for (u32 i = 0; i < count; ++i)
        names.push_back(all[i].name);
    return names;
}

class CorpusReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusReplay, EveryFileRunsThroughTheTarget)
{
    start_up();
    u32 count = 0;
    const Target *all = targets(count);
    const Target *target = std::find_if(all, all + count, [&](const Target &t) { return GetParam() == t.name; });
    ASSERT_NE(target, all + count);
    const fs::path folder = fs::path(IRONFERN_FUZZ_CORPUS) / GetParam();
    std::vector<fs::path> files;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << folder << " holds no input";
    for (const fs::path &file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(file.string());
        // An exact-size copy, so a read past the input's end is caught.
        std::vector<u8> copy(bytes);
        target->run(copy.empty() ? nullptr : copy.data(), copy.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusReplay, ::testing::ValuesIn(target_names()),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

TEST(CorpusReplay, EveryCorpusHasItsTarget)
{
    std::vector<std::string> names = target_names();
    for (const fs::directory_entry &entry : fs::directory_iterator(IRONFERN_FUZZ_CORPUS)) {
        if (entry.is_directory()) {
            EXPECT_NE(std::find(names.begin(), names.end(), entry.path().filename().string()), names.end())
                << entry.path() << " has no target";
        }
    }
}

} // namespace
} // namespace ironfern::fuzz
