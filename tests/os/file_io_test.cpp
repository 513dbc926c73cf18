/*
 * Checks the file layer against real files in a temporary directory: time conversion, transfers,
 * injected write faults, renames and directory listings. Calls report errno values, so failures
 * are compared by exact code. The special folder test instead steers its results through
 * environment variables, which a helper puts back when it goes out of scope.
 */
#include "os/directory.h"
#include "os/file_io.h"
#include "os/user_folders.h"

#include "support/temp_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace file_io_test {

TEST(FileIo, FileTimesCountHundredNanosecondsSince1601)
{
    struct Case {
        std::int64_t seconds, nanoseconds;
        std::uint64_t expected;
    };
    // Seconds count ten million units each and are added to the epoch's offset: 1700000000 s give
    // 17000000000000000, plus 5 for the 500 ns. The result is unsigned, so a time before 1601
    // would become huge without the clamp.
    const Case cases[] = {
        {0, 0, 116444736000000000ull},            // the Unix epoch
        {0, 199, 116444736000000001ull},          // nanoseconds are cut to whole 100 ns
        {1700000000, 500, 133444736000000005ull}, // a recent time
        {-11644473600ll, 0, 0},                   // 1601-01-01 itself
        {-11644473601ll, 0, 0},                   // earlier times are clamped, never wrap
    };
    for (const Case &c : cases)
        EXPECT_EQ(file_time_from_unix(c.seconds, c.nanoseconds), c.expected) << c.seconds;
}

TEST(FileIo, PositionedTransfersMoveEveryByteAndLeaveThePositionAlone)
{
    test::TempDirectory dir;
    OpenedFile out = open_file((dir / "f").c_str(), FileOpenMode::WRITE_TRUNCATE);
    ASSERT_NE(out.descriptor, NO_FILE_DESCRIPTOR);
    const std::string bytes = test::patterned_bytes(300000);
    // Starts as a value no success leaves behind, so the 0 expected below must have been written
    // by the call.
    int error = -1;
    // Starting at offset 10 leaves a gap at the front, which the plain write fills from position
    // 0.
    EXPECT_EQ(write_descriptor_at(out.descriptor, 10, bytes.data(), bytes.size(), &error), bytes.size());
    EXPECT_EQ(error, 0);
    EXPECT_EQ(descriptor_position(out.descriptor), 0u);
    EXPECT_EQ(write_descriptor(out.descriptor, "0123456789", 10, &error), 10u);
    EXPECT_EQ(descriptor_position(out.descriptor), 10u);
    close_file_descriptor(out.descriptor);

    OpenedFile in = open_file((dir / "f").c_str(), FileOpenMode::READ);
    ASSERT_NE(in.descriptor, NO_FILE_DESCRIPTOR);
    FileStatus status;
    ASSERT_EQ(descriptor_status(in.descriptor, status), 0);
    // The 10 bytes at the front plus the 300000 behind them.
    EXPECT_EQ(status.size, 300010u);
    std::string back(400000, '\0');
    // Asks for 400000 bytes where 300000 are left: the short count marks the end of the file and
    // is no error.
    EXPECT_EQ(read_descriptor_at(in.descriptor, 10, back.data(), back.size(), &error), 300000u); // stops at the end
    EXPECT_EQ(error, 0);
    EXPECT_EQ(back.substr(0, 300000), bytes);
    // Gets the digits only because the positioned read left the descriptor at 0.
    EXPECT_EQ(read_descriptor(in.descriptor, back.data(), 10, &error), 10u);
    EXPECT_EQ(back.substr(0, 10), "0123456789");
    close_file_descriptor(in.descriptor);
}

TEST(FileIo, AWriteBudgetFailsMidWriteLikeAFullDisk)
{
    test::TempDirectory dir;
    OpenedFile out = open_file((dir / "f").c_str(), FileOpenMode::WRITE_TRUNCATE);
    FileFaults faults;
    faults.write_error = ENOSPC;
    // The first write uses up the whole budget with 1000 of its 5000 bytes and reports both the
    // partial count and the error. After that even one byte fails.
    faults.write_budget = 1000;
    set_file_faults(faults);
    const std::string bytes = test::patterned_bytes(5000);
    int error = 0;
    EXPECT_EQ(write_descriptor_at(out.descriptor, 0, bytes.data(), bytes.size(), &error), 1000u);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(write_descriptor_at(out.descriptor, 1000, bytes.data(), 1, &error), 0u);
    EXPECT_EQ(error, ENOSPC);
    // The faults are not tied to a descriptor, so they must be cleared before other code writes.
    clear_file_faults();
    close_file_descriptor(out.descriptor);
    EXPECT_EQ(dir.read("f"), bytes.substr(0, 1000));
    EXPECT_STREQ(system_error_text(ENOSPC), "No space left on device");
}

TEST(FileIo, DirectoriesAreRefusedWhereFilesAreExpected)
{
    test::TempDirectory dir;
    dir.make_directory("d");
    EXPECT_EQ(open_file((dir / "d").c_str(), FileOpenMode::READ).error, EISDIR);
    EXPECT_EQ(open_file((dir / "d").c_str(), FileOpenMode::WRITE).error, EISDIR);
    EXPECT_EQ(remove_file_path((dir / "d").c_str()), EISDIR);
    EXPECT_EQ(open_file((dir / "missing").c_str(), FileOpenMode::READ).error, ENOENT);
    FileStatus status;
    EXPECT_EQ(path_status("", status), ENOENT);
    EXPECT_TRUE(is_transient_open_error(ETXTBSY));
    EXPECT_FALSE(is_transient_open_error(ENOENT));
}

TEST(FileIo, RenameNeverReplacesAnExistingTarget)
{
    test::TempDirectory dir;
    dir.write("a", "A");
    dir.write("b", "B");
    // POSIX rename would silently replace the target, so a plain call to it would fail this check.
    EXPECT_EQ(rename_path((dir / "a").c_str(), (dir / "b").c_str()), EEXIST);
    EXPECT_EQ(dir.read("b"), "B");
    EXPECT_EQ(rename_path((dir / "a").c_str(), (dir / "c").c_str()), 0);
    EXPECT_EQ(dir.read("c"), "A");
    // The source is gone since the rename to "c".
    EXPECT_EQ(rename_path((dir / "a").c_str(), (dir / "d").c_str()), ENOENT);
}

TEST(Directory, ListingSkipsDotEntriesAndCreationRefusesExistingPaths)
{
    test::TempDirectory dir;
    dir.write("f", "");
    EXPECT_EQ(create_directory_path((dir / "sub").c_str()), 0);
    EXPECT_EQ(create_directory_path((dir / "sub").c_str()), EEXIST);
    // The parent "x" does not exist, and creation makes only the last component.
    EXPECT_EQ(create_directory_path((dir / "x/y").c_str()), ENOENT);

    std::vector<std::string> names;
    // Without captures the lambda converts to a plain function pointer; the vector travels through
    // the user pointer.
    auto visit = [](const char *name, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(name); };
    EXPECT_EQ(list_directory(dir.path().c_str(), visit, &names), 0);
    // Directories are listed in no particular order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f", "sub"}));
    EXPECT_EQ(list_directory((dir / "f").c_str(), visit, &names), ENOTDIR);
    EXPECT_EQ(list_directory((dir / "none").c_str(), visit, &names), ENOENT);
    // Still the two names of the first listing: the failed ones reported no entry.
    EXPECT_EQ(names.size(), 2u);
}

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvironmentOverride {
public:
    // A null value unsets the variable. The old state is saved before each change, so one variable
    // may be set several times.
    void set(const char *name, const char *value)
    {
        const char *old = std::getenv(name);
        // Copied into a string because setenv may invalidate what getenv returned. The flag tells
        // a variable that was empty from one that was unset.
        m_saved.push_back({name, old ? old : "", old != nullptr});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvironmentOverride()
    {
        // Newest first: after changes from A to B to C the saved values are A and B, and only
        // undoing B before A ends at A.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->was_set)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, value;
        bool was_set;
    };
    std::vector<Saved> m_saved;
};

TEST(SpecialFolders, FreedesktopHomesWithTheirFallbacks)
{
    struct Case {
        const char *data_home, *config_home, *home;
        const char *appdata, *local_appdata;
    };
    const Case cases[] = {
        {"/xdg/data", "/xdg/config", "/home/u", "/xdg/data", "/xdg/config"},      // the variables win
        {nullptr, nullptr, "/home/u", "/home/u/.local/share", "/home/u/.config"}, // unset: under the home
        {"", "relative", "/home/u/", "/home/u/.local/share", "/home/u/.config"},  // empty or relative: ignored
        {"/xdg/data///", "/", "/home/u", "/xdg/data", "/"},                       // trailing separators go
    };
    for (const Case &c : cases) {
        // Made anew for each case, so one case's variables are restored before the next sets its
        // own.
        EnvironmentOverride environment;
        environment.set("XDG_DATA_HOME", c.data_home);
        environment.set("XDG_CONFIG_HOME", c.config_home);
        environment.set("HOME", c.home);
        char buffer[256];
        ASSERT_GT(system_special_folder(SpecialFolder::APPDATA, buffer, sizeof(buffer)), 0u);
        EXPECT_STREQ(buffer, c.appdata);
        ASSERT_GT(system_special_folder(SpecialFolder::LOCAL_APPDATA, buffer, sizeof(buffer)), 0u);
        EXPECT_STREQ(buffer, c.local_appdata);
    }
    EnvironmentOverride environment;
    environment.set("XDG_DATA_HOME", "/a/long/enough/path");
    char small[8];
    // The 19 characters and their terminator do not fit into 8 bytes: the call returns 0 instead
    // of a shortened path.
    EXPECT_EQ(system_special_folder(SpecialFolder::APPDATA, small, sizeof(small)), 0u);
}

} // namespace file_io_test
} // namespace ironfern
