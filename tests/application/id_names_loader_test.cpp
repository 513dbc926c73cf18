/*
 * Loads a list of id names from a temporary data folder and checks the count returned, the names
 * that can then be looked up and the exact log lines. The fixture catches the log and empties the
 * shared table of names after each test, so no test sees another's names.
 */
#include "application/id_names_loader.h"

#include "foundation/id_string.h"
#include "foundation/id_string_names.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "resource/disk_file_system.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern::application_test {
namespace {

class IdNamesLoaderTest : public ::testing::Test {
protected:
    IdNamesLoaderTest() { set_log_sink(&IdNamesLoaderTest::record, this); }
    ~IdNamesLoaderTest() override
    {
        // The names are stored for the whole process, so they would otherwise still be there for
        // the next test.
        clear_id_string_names();
        set_log_sink(nullptr, nullptr);
    }
    static void record(LogLevel level, const char *, const char *text, void *user)
    {
        static_cast<IdNamesLoaderTest *>(user)->m_lines.push_back({level, text});
    }
    // Opens the folder afresh on each call, so a test can load, write the list and load again.
    u32 load()
    {
        DiskFileSystem disk(m_directory.path().c_str());
        return load_id_string_names(disk, *default_allocator());
    }
    struct Line {
        LogLevel level;
        std::string text;
    };
    std::vector<Line> m_lines;
    test::TempDirectory m_directory;
};

// The names beside the data are stored and said so; data without them loads none, quietly.
TEST_F(IdNamesLoaderTest, TheNamesBesideTheDataAreStored)
{
    EXPECT_EQ(load(), 0u);
    EXPECT_TRUE(m_lines.empty());
    m_directory.write(ID_STRING_NAMES_FILE, "boot\nunits/box\n");
    EXPECT_EQ(load(), 2u);
    EXPECT_STREQ(format_id32(IdString32("boot")), "boot");
    // One line for two loads: the first, with no list to read, added nothing.
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_EQ(m_lines[0].level, LogLevel::Info);
    EXPECT_EQ(m_lines[0].text, "Names of 2 ids read from `id_names.txt`");
}

// A file past the bound is not read at all: a warning, and the ids keep printing as hashes.
TEST_F(IdNamesLoaderTest, AFileLargerThanAnyListOfNamesIsIgnored)
{
    std::string text = "boot\n";
    // One byte over the limit, the smallest size that is refused.
    text.resize(ID_NAMES_FILE_MAX_BYTES + 1, 'x');
    m_directory.write(ID_STRING_NAMES_FILE, text);
    EXPECT_EQ(load(), 0u);
    // The text starts with a proper line, "boot", so a reader that took in just the beginning
    // would have stored this name.
    EXPECT_EQ(id_string64_name(IdString64("boot").id), nullptr);
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_EQ(m_lines[0].level, LogLevel::Warning);
    EXPECT_EQ(m_lines[0].text, "Ignoring `id_names.txt`: larger than any list of names");
}

} // namespace
} // namespace ironfern::application_test
