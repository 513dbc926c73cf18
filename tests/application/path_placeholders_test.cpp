/*
 * Checks how placeholders in paths are expanded, and how the host name is read into a short
 * buffer. The fixture pins XDG_DATA_HOME to a known folder, so a test can compare whole results;
 * its expand helper runs one text through expand_path_placeholders. Values that change between
 * runs are checked by shape with has_form, or replayed from a seed. The environment, the folder
 * source and the random state are shared by the whole process, so the fixture puts back the first
 * two after each test.
 */
#include "application/path_placeholders.h"

#include "foundation/global_random_state.h"
#include "foundation/memory.h"
#include "os/host_name.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace ironfern {
namespace path_placeholders_test {

// Whether text has the shape of form: 'd' a digit, 'a' a letter a-z, 'h' a hexadecimal digit a-f or 0-9, any
// other character itself.
bool has_form(const std::string &text, const std::string &form)
{
    // Equal lengths are required first, which also keeps form[i] in range in the loop.
    if (text.size() != form.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool digit = c >= '0' && c <= '9';
        bool letter = c >= 'a' && c <= 'z';
        bool ok = form[i] == 'd' ? digit : form[i] == 'a' ? letter : form[i] == 'h' ? digit || (c >= 'a' && c <= 'f')
                                                                                   : c == form[i];
        if (!ok)
            return false;
    }
    return true;
}

class PathPlaceholdersTest : public ::testing::Test {
protected:
    PathPlaceholdersTest()
    {
        const char *saved = std::getenv("XDG_DATA_HOME");
        m_had_data_home = saved != nullptr;
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned.
        if (saved)
            m_saved_data_home = saved;
        setenv("XDG_DATA_HOME", "/data/home", 1);
    }
    ~PathPlaceholdersTest() override
    {
        // The lambdas the tests install would otherwise still answer for %STEAMUSER% in the next
        // test.
        set_steam_user_folder_source(nullptr);
        if (m_had_data_home)
            setenv("XDG_DATA_HOME", m_saved_data_home.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }

    std::string expand(const char *text)
    {
        DynamicString path(*default_allocator(), text);
        expand_path_placeholders(path);
        return path.c_str();
    }

    // Kept apart from the text so that a variable that was set but empty is restored as empty, not
    // removed.
    bool m_had_data_home = false;
    std::string m_saved_data_home;
};

TEST_F(PathPlaceholdersTest, FixedPlaceholdersAndTextAroundThem)
{
    struct Case {
        const char *path;
        const char *expected;
    };
    const Case cases[] = {
        {"saves/slot", "saves/slot"},                                   // nothing to replace
        {"%APPDATA%/a/%APPDATA%", "/data/home/a//data/home"},           // every occurrence
        {"%STEAMUSER%/saves", "/data/home/saves"},                      // no online service: application data
        {"%date%/%Time%/%FOO%/%", "%date%/%Time%/%FOO%/%"},             // case-sensitive; other %-words stay
        {"%%APPDATA%%", "%/data/home%"},                                // a stray '%' before a placeholder
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(expand(c.path), c.expected) << c.path;
}

TEST_F(PathPlaceholdersTest, OnlineServiceFolderReplacesSteamUser)
{
    set_steam_user_folder_source([](char *out_buffer, u32 capacity) {
        // strncpy fills the rest of the buffer with zeros, so the folder is terminated as long as
        // it is shorter than capacity.
        std::strncpy(out_buffer, "/service/user", capacity);
        return true;
    });
    EXPECT_EQ(expand("%STEAMUSER%/saves"), "/service/user/saves");
    set_steam_user_folder_source([](char *, u32) { return false; });
    EXPECT_EQ(expand("%STEAMUSER%/saves"), "/data/home/saves") << "no signed-in user";
}

TEST_F(PathPlaceholdersTest, ReplacementsAreNotExpandedAgain)
{
    // Both sources return text that itself holds placeholders; a second pass over the result would
    // replace them, and for a folder naming its own placeholder might never end.
    setenv("XDG_DATA_HOME", "/odd/%APPDATA%/%HOSTNAME%", 1);
    EXPECT_EQ(expand("%APPDATA%/x"), "/odd/%APPDATA%/%HOSTNAME%/x");
    set_steam_user_folder_source([](char *out_buffer, u32 capacity) {
        std::strncpy(out_buffer, "/s/%STEAMUSER%/%DATE%", capacity);
        return true;
    });
    EXPECT_EQ(expand("%STEAMUSER%"), "/s/%STEAMUSER%/%DATE%");
}

TEST_F(PathPlaceholdersTest, DatesTimesAndHostName)
{
    std::string expanded = expand("%DATE%|%TIME%|%UTCDATE%|%UTCTIME%|%HOSTNAME%");
    char host[256];
    read_host_name(host, sizeof(host));
    const std::string form = "dddd-dd-dd|dd.dd.dd|dddd-dd-dd|dd.dd.dd|";
    // Stops here on a short result, since substr throws when its start lies past the end.
    ASSERT_GE(expanded.size(), form.size());
    EXPECT_TRUE(has_form(expanded.substr(0, form.size()), form)) << expanded;
    EXPECT_EQ(expanded.substr(form.size()), host);
}

TEST_F(PathPlaceholdersTest, RandomWordsDifferAndTheSessionStays)
{
    std::string a = expand("%RANDOM%/%SESSION%");
    std::string b = expand("%RANDOM%/%SESSION%");
    EXPECT_TRUE(has_form(a, "aaaaaaaa/hhhhhhhh")) << a;
    EXPECT_TRUE(has_form(b, "aaaaaaaa/hhhhhhhh")) << b;
    // Characters 0 to 7 are the random letters, 8 is the slash, and the session value starts at 9.
    EXPECT_NE(a.substr(0, 8), b.substr(0, 8));
    EXPECT_EQ(a.substr(9), b.substr(9));
}

TEST_F(PathPlaceholdersTest, RandomLettersComeFromTheGlobalRandomState)
{
    expand(""); // the session value is drawn once, on the first expansion
    seed_global_random_state(12345);
    std::string expected;
    // Replays the generator beside the code under test, with u32 wrap-around: from 12345 the first
    // step gives 87628868, whose remainder by 26 is 2, so the first letter is 'c'.
    u32 x = 12345;
    for (int i = 0; i < 8; ++i) {
        x = x * 1664525u + 1013904223u;
        expected += char('a' + x % 26);
    }
    EXPECT_EQ(expand("%RANDOM%"), expected);
    EXPECT_EQ(global_random_state()->load(), x) << "eight steps per expansion";
}

TEST(HostName, IsTerminatedWhenCut)
{
    char full[256];
    u32 length = read_host_name(full, sizeof(full));
    // Filled with non-zero characters, so the check of the last byte passes only if the call wrote
    // the terminator there. A host called "buildbox" would be cut to "bu", with 2 returned.
    char tiny[3] = {'x', 'x', 'x'};
    u32 cut = read_host_name(tiny, sizeof(tiny));
    EXPECT_EQ(tiny[2], '\0');
    EXPECT_LE(cut, 2u);
    EXPECT_EQ(std::string(tiny), std::string(full).substr(0, cut));
    EXPECT_EQ(length, std::strlen(full));
    EXPECT_EQ(read_host_name(tiny, 0), 0u);
}

} // namespace path_placeholders_test
} // namespace ironfern
