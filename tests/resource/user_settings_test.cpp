/*
 * Tests loading and saving of a user settings file whose path comes from the win32.user_settings
 * entry of a configuration. The fixture redirects the data folder and the log, and settings()
 * builds the configuration root that load and save take. Each test then compares the returned
 * values, recorded messages or files on disk with what it expects. The environment variable and
 * the log sink are process-wide, so the fixture sets them before a test body runs and resets them
 * afterwards. The kill test forks, which confines its faults and hooks to a child while the parent
 * inspects the files left behind.
 */
#include "resource/user_settings.h"

#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "os/file_io.h"
#include "resource/file_system_helpers.h"
#include "support/temp_directory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace user_settings_test {

// Points the application-data folder into a temporary directory for the test's lifetime.
class UserSettingsTest : public ::testing::Test {
protected:
    UserSettingsTest()
    {
        // The text is copied because the setenv below may invalidate the pointer getenv returned.
        // The flag tells an unset variable from one set to an empty string, so the destructor can
        // restore either state.
        const char *saved = std::getenv("XDG_DATA_HOME");
        m_had_data_home = saved != nullptr;
        if (saved)
            m_saved_data_home = saved;
        setenv("XDG_DATA_HOME", m_appdata.path().c_str(), 1);
        set_log_sink(&UserSettingsTest::record, this);
    }
    // The sink is removed first because it holds a pointer to this object. Members are destroyed
    // after this body, so the temporary folder still exists while the variable is put back.
    ~UserSettingsTest() override
    {
        set_log_sink(nullptr, nullptr);
        if (m_had_data_home)
            setenv("XDG_DATA_HOME", m_saved_data_home.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        for (void *blob : m_blobs)
            default_allocator()->deallocate(blob);
    }

    // Parses the text, flattens the tree into one blob and returns the root of that blob. The blob
    // stays in m_blobs until the fixture is destroyed, so the result is good for the whole test
    // but not beyond it. The parser signals success with a null pointer.
    ConstConfigValue settings(const std::string &text)
    {
        ConfigValue tree(*default_allocator());
        EXPECT_EQ(config_text_parse(text.c_str(), u32(text.size()), tree), nullptr) << text;
        ConfigBlob blob = config_to_blob(*default_allocator(), tree);
        m_blobs.push_back(blob.blob);
        return ConstConfigValue::root(blob.blob);
    }

    // Static so that it can be passed as a plain function pointer; the fixture comes back through
    // the user argument. Messages of every level are stored, while the comparison adds 1 to
    // m_errors for errors alone.
    static void record(LogLevel level, const char *, const char *text, void *user)
    {
        auto *self = static_cast<UserSettingsTest *>(user);
        self->m_messages.push_back(text);
        self->m_errors += level == LogLevel::Error;
    }

    test::TempDirectory m_appdata;
    std::string m_saved_data_home;
    bool m_had_data_home = false;
    std::vector<void *> m_blobs;
    std::vector<std::string> m_messages;
    int m_errors = 0;
};

// No file is written first, so the value must stay nil, and the absence must neither count as a
// load error nor log anything at any level.
TEST_F(UserSettingsTest, AMissingFileIsSilent)
{
    UserSettings user(*default_allocator());
    user.load(settings("win32 = { user_settings = \"%APPDATA%/game/user_settings.config\" }"));
    EXPECT_TRUE(user.value().is_nil());
    EXPECT_FALSE(user.load_error());
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(UserSettingsTest, AFileIsReadWithAppdataExpanded)
{
    m_appdata.make_directory("game");
    m_appdata.write("game/user.config", "volume = 0.5\nname = \"p\"\n");
    UserSettings user(*default_allocator());
    user.load(settings("win32 = { user_settings = \"%APPDATA%/game/user.config\" }"));
    // 0.5 has an exact binary form, so the comparison needs no tolerance.
    EXPECT_EQ(user.value().find_member("volume")->number(), 0.5);
    EXPECT_FALSE(user.load_error());
}

TEST_F(UserSettingsTest, APathWithoutThePlaceholderIsUsedAsItStands)
{
    test::TempDirectory elsewhere;
    elsewhere.write("u.config", "x = 1\n");
    UserSettings user(*default_allocator());
    user.load(settings("win32 = { user_settings = \"" + (elsewhere / "u.config") + "\" }"));
    EXPECT_EQ(user.value().find_member("x")->number(), 1.0);
}

TEST_F(UserSettingsTest, AParseErrorIsLoggedAndMarked)
{
    // The brace is left open, so the text ends inside an object and cannot parse.
    m_appdata.write("user.config", "x = {\n");
    UserSettings user(*default_allocator());
    user.load(settings("win32 = { user_settings = \"%APPDATA%/user.config\" }"));
    EXPECT_TRUE(user.value().is_nil());
    EXPECT_TRUE(user.load_error());
    // An assertion rather than an expectation: with no message recorded, back() on the next line
    // would read from an empty vector.
    ASSERT_EQ(m_errors, 1);
    EXPECT_NE(m_messages.back().find("Parse error"), std::string::npos) << m_messages.back();
}

TEST_F(UserSettingsTest, SaveCreatesFoldersAndReadsBack)
{
    ConstConfigValue root = settings("win32 = { user_settings = \"%APPDATA%/a/b/user.config\" }");
    UserSettings user(*default_allocator());
    user.load(root);
    // The load found no file and left the value nil, so this also checks that writing a member
    // works on a nil value.
    user.value().member("volume").set_number(0.25);
    ASSERT_TRUE(user.save(root));
    EXPECT_FALSE(m_appdata.exists("a/b/user.config.new"));
    UserSettings again(*default_allocator());
    again.load(root);
    EXPECT_EQ(again.value().find_member("volume")->number(), 0.25);
}

TEST_F(UserSettingsTest, SaveReplacesTheOldFileWhole)
{
    ConstConfigValue root = settings("win32 = { user_settings = \"%APPDATA%/user.config\" }");
    m_appdata.write("user.config", "old = \"a long value that is longer than the new text will be\"\n");
    UserSettings user(*default_allocator());
    // The old file is deliberately not loaded. The saved text must therefore hold just n, with
    // nothing merged in from what was on disk.
    user.value().member("n").set_number(1);
    ASSERT_TRUE(user.save(root));
    std::string written = m_appdata.read("user.config");
    EXPECT_EQ(written.find("old"), std::string::npos) << written;
    EXPECT_NE(written.find("n = 1"), std::string::npos) << written;
    // The settings the user had stay beside the new ones.
    EXPECT_EQ(m_appdata.read("user.config.old"), "old = \"a long value that is longer than the new text will be\"\n");
}

// The process is killed (a child ends itself with _exit) at each step of a save: while the new text is written,
// and after each step of putting it in place. The settings file is always the old one or the new one, whole.
TEST_F(UserSettingsTest, ASaveKilledAtAnyStepLeavesTheOldOrTheNewFileWhole)
{
    ConstConfigValue root = settings("win32 = { user_settings = \"%APPDATA%/user.config\" }");
    const std::string old_text = "old = \"the settings the user had before this save\"\n";
    // The new text, from a save that runs to its end.
    {
        UserSettings user(*default_allocator());
        // The same value is set in each child below, so this text can be compared byte for byte
        // with what a completed replacement leaves.
        user.value().member("volume").set_number(0.5);
        ASSERT_TRUE(user.save(root));
    }
    const std::string new_text = m_appdata.read("user.config");
    ASSERT_NE(new_text.find("volume"), std::string::npos);

    // A member function of a local class cannot use the automatic variables of the enclosing
    // function, so the step to stop at is a static.
    static u32 s_kill_at;
    struct Killer {
        static bool at_step(ReplaceFileStep step, void *)
        {
            if (u32(step) == s_kill_at)
                _exit(0);
            return true;
        }
    };
    // Point 0 kills the process half-way through writing the new file (the disk takes 8 bytes, then the write
    // hook ends the process); points 1 .. COUNT after each step of the replacement.
    for (u32 point = 0; point <= u32(ReplaceFileStep::COUNT); ++point) {
        SCOPED_TRACE(point);
        // The save above and some of the kill points leave the new text here, so the old text is
        // put back before each fork.
        m_appdata.write("user.config", old_text);
        // Buffered output would be copied into the child by fork and could then be written twice.
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // Faults and hooks are set after the fork, in the child's own copy of memory, so
            // neither the parent nor the next round sees them.
            if (point == 0) {
                FileFaults faults;
                faults.write_error = EIO;
                faults.write_budget = 8;
                set_file_faults(faults);
            } else {
                s_kill_at = point - 1;
                set_replace_file_step_hook(&Killer::at_step, nullptr);
            }
            UserSettings user(*default_allocator());
            user.value().member("volume").set_number(0.5);
            const bool saved = user.save(root);
            // Reaching this line with a kill step set means the hook did not fire, which gives 3.
            // At point 0 the status is 0 if the save reported failure and 3 if it claimed success.
            // _exit skips destructors, so the child does not tear down the parent's fixture.
            _exit(point == 0 && !saved ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = m_appdata.read("user.config");
        // Point p stops after step p - 1, so the new text is expected once p - 1 reaches
        // REPLACE_TARGET, which is the same as p being greater than it. Point 0 precedes every
        // step and expects the old text.
        const bool replaced = point > u32(ReplaceFileStep::REPLACE_TARGET);
        EXPECT_EQ(text, replaced ? new_text : old_text);
    }
}

TEST_F(UserSettingsTest, AFailedSaveLeavesTheOldFile)
{
    ConstConfigValue root = settings("win32 = { user_settings = \"%APPDATA%/user.config\" }");
    m_appdata.write("user.config", "old = 1\n");
    // The temporary file's place is taken by a directory, so the new text cannot be written.
    m_appdata.make_directory("user.config.new");
    UserSettings user(*default_allocator());
    user.value().member("n").set_number(1);
    EXPECT_FALSE(user.save(root));
    // The write has to fail before the old file is moved or replaced.
    EXPECT_EQ(m_appdata.read("user.config"), "old = 1\n");
}

TEST_F(UserSettingsTest, SaveWithoutAConfiguredPathWarns)
{
    const char *cases[] = {
        "",                                  // no win32 group
        "win32 = 3",                         // win32 is not an object
        "win32 = { user_settings = 12 }",    // not a string
    };
    for (const char *text : cases) {
        // The fixture's message list outlives one round, so it is emptied for the count below to
        // cover a single save.
        m_messages.clear();
        UserSettings user(*default_allocator());
        EXPECT_FALSE(user.save(settings(text))) << text;
        ASSERT_EQ(m_messages.size(), 1u) << text;
        EXPECT_EQ(m_messages[0], "Cannot save_user_settings() because no user_settings file has been specified for "
                                 "the platform in settings.ini");
    }
}

} // namespace user_settings_test
} // namespace ironfern
