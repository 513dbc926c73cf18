/*
 * Checks how setup_save_system reads save_dir from the win32 settings: a string starts the save
 * system, and anything else leaves it off with one log line. The fixture turns settings text into
 * a blob it owns, passes the blob's root to the setup and collects what is logged. Since the save
 * system is global, each test ends by destroying it.
 */
#include "application/save_system_setup.h"

#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "resource/save_system.h"
#include "support/temp_directory.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace save_system_setup_test {

class SaveSystemSetupTest : public ::testing::Test {
protected:
    SaveSystemSetupTest() { set_log_sink(&SaveSystemSetupTest::record, this); }
    ~SaveSystemSetupTest() override
    {
        // Runs before any member is destroyed, so the registry and its allocator outlive the save
        // system. The sink goes next, as it holds a pointer to this fixture.
        destroy_save_system();
        set_log_sink(nullptr, nullptr);
        if (m_blob.blob)
            default_allocator()->deallocate(m_blob.blob);
    }

    ConstConfigValue settings(const std::string &text)
    {
        ConfigValue tree(*default_allocator());
        EXPECT_EQ(config_text_parse(text.c_str(), u32(text.size()), tree), nullptr) << text;
        // Replaces m_blob without freeing it, so a test that parses twice must free the first blob
        // itself.
        m_blob = config_to_blob(*default_allocator(), tree);
        return ConstConfigValue::root(m_blob.blob);
    }

    static void record(LogLevel level, const char *, const char *text, void *user)
    {
        // Both vectors grow together, so one index gives a line's text and its level.
        static_cast<SaveSystemSetupTest *>(user)->m_texts.push_back(text);
        static_cast<SaveSystemSetupTest *>(user)->m_levels.push_back(level);
    }

    std::vector<std::string> m_texts;
    std::vector<LogLevel> m_levels;
    ConfigBlob m_blob;
    test::TempDirectory m_directory;
    // Declared before the registry that uses it, so it is built first and destroyed last.
    ProxyAllocator m_thread_allocator{"thread", *default_allocator(), 1};
    ThreadRegistry m_registry{m_thread_allocator, "main"};
};

TEST_F(SaveSystemSetupTest, WithoutASaveDirectoryStringTheSaveSystemStaysOff)
{
    const char *missing = "Missing save_dir in settings.ini, disabling save system.";
    struct Case {
        const char *text;
        LogLevel level;
        const char *message;
    };
    const Case cases[] = {
        {"", LogLevel::Info, missing},                // no win32 group
        {"win32 = 3", LogLevel::Info, missing},       // win32 is not an object
        {"win32 = { }", LogLevel::Info, missing},     // no save_dir
        // There but unusable: a mistake the log must show as one, with what the engine wanted.
        {"win32 = { save_dir = 12 }", LogLevel::Error,
         "save_dir in settings.ini has the wrong type: a string is expected, got a number. Disabling save system."},
        {"win32 = { save_dir = true }", LogLevel::Error,
         "save_dir in settings.ini has the wrong type: a string is expected, got a boolean. Disabling save system."},
    };
    for (const Case &c : cases) {
        m_texts.clear();
        m_levels.clear();
        EXPECT_FALSE(setup_save_system(m_registry, settings(c.text))) << c.text;
        // Freed here because the next settings() call overwrites the pointer; the null keeps the
        // destructor from freeing it again.
        default_allocator()->deallocate(m_blob.blob);
        m_blob.blob = nullptr;
        EXPECT_EQ(save_system(), nullptr);
        ASSERT_EQ(m_texts.size(), 1u);
        EXPECT_EQ(m_texts[0], c.message);
        EXPECT_EQ(m_levels[0], c.level) << c.text;
    }
}

TEST_F(SaveSystemSetupTest, TheDirectoryIsExpandedAndCreated)
{
    // Must precede the setup, which expands %APPDATA% to this directory.
    setenv("XDG_DATA_HOME", m_directory.path().c_str(), 1);
    EXPECT_TRUE(setup_save_system(m_registry, settings("win32 = { save_dir = \"%APPDATA%/game/saves\" }")));
    ASSERT_NE(save_system(), nullptr);
    EXPECT_STREQ(save_system()->file_system().root(), (m_directory.path() + "/game/saves").c_str());
    EXPECT_TRUE(m_directory.exists("game/saves"));
}

} // namespace save_system_setup_test
} // namespace ironfern
