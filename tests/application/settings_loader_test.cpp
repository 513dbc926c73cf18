/*
 * Writes small settings files into temporary directories, loads them with try_load_settings and
 * reads members back from the compiled blob. Tests that expect success go through the fixture's
 * load functions, which own the blob and free it before the next load or at the end. Tests that
 * expect failure call the loader directly with a LoadedSettings of their own and check the error
 * text and that no blob was left. The fixture also records log messages, which is how a skipped
 * include cycle becomes visible.
 */
#include "application/settings_loader.h"

#include "foundation/config_value.h"
#include "foundation/const_config_value.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "resource/disk_file_system.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace ironfern {
namespace settings_loader_test {

// Owns the blob of the latest load. Values returned by load and load_from point into it, so they
// are valid until the next load or the end of the test.
class SettingsLoaderTest : public ::testing::Test {
protected:
    SettingsLoaderTest() { set_log_sink(&SettingsLoaderTest::record, this); }
    ~SettingsLoaderTest() override
    {
        // The sink goes first, so no message can reach m_messages once the members are being
        // destroyed.
        set_log_sink(nullptr, nullptr);
        if (m_loaded.blob.blob)
            default_allocator()->deallocate(m_loaded.blob.blob);
    }

    static void record(LogLevel, const char *category, const char *text, void *user)
    {
        // Messages of every level are kept, with the category in front, so a test compares against
        // texts such as "Application: ...".
        static_cast<SettingsLoaderTest *>(user)->m_messages.push_back(std::string(category) + ": " + text);
    }

    void write_files(const std::vector<std::pair<std::string, std::string>> &files)
    {
        for (const auto &file : files)
            m_directory.write(file.first, file.second);
    }

    // Loads "settings.ini" (and the editor file when given) from the directory; the root of the compiled blob.
    ConstConfigValue load(const char *editor = nullptr) { return load_from(m_directory, editor); }
    // Takes the directory separately so that a table of cases can give each case its own, while
    // the blob still belongs to the fixture.
    ConstConfigValue load_from(const test::TempDirectory &directory, const char *editor = nullptr)
    {
        if (m_loaded.blob.blob)
            default_allocator()->deallocate(m_loaded.blob.blob);
        // Forgets the pointer just freed; otherwise a load that fails without setting a blob would
        // leave it to be freed a second time.
        m_loaded = {};
        DiskFileSystem disk(directory.path().c_str());
        DynamicString error(*default_allocator());
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
        // cannot stand in a function that returns one.
        EXPECT_TRUE(try_load_settings(disk, "settings.ini", editor, *default_allocator(), m_loaded, error))
            << error.c_str();
        return ConstConfigValue::root(m_loaded.blob.blob);
    }

    test::TempDirectory m_directory;
    // A null blob means that nothing is loaded and there is nothing to free.
    LoadedSettings m_loaded;
    std::vector<std::string> m_messages;
};

TEST_F(SettingsLoaderTest, IncludesAreMergedMemberWise)
{
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;
        // At most one dot is understood: the text before it names a member of the root and the
        // text after it a member of that group.
        const char *path; // "group.key", read as an integer
        i32 expected;
    };
    const Case cases[] = {
        // A string include names one file; ".ini" is appended.
        {"string include", {{"settings.ini", "INCLUDE = \"common\"\n"}, {"common.ini", "z = 1\n"}}, "z", 1},
        // ".ini" is appended even when the name already ends with it.
        {"name ending in .ini",
         {{"settings.ini", "INCLUDE = \"common.ini\"\n"}, {"common.ini.ini", "z = 2\n"}, {"common.ini", "z = 9\n"}},
         "z",
         2},
        // Objects merge member by member: the includer's x stays ...
        {"member-wise keep", {{"settings.ini", "a = {x = 1 y = 2}\nINCLUDE = \"b\"\n"}, {"b.ini", "a = {y = 3}\n"}},
         "a.x",
         1},
        // ... and the included file wins for y.
        {"member-wise win", {{"settings.ini", "a = {x = 1 y = 2}\nINCLUDE = \"b\"\n"}, {"b.ini", "a = {y = 3}\n"}},
         "a.y",
         3},
        // A later include wins over an earlier one.
        {"later include wins",
         {{"settings.ini", "INCLUDE = [\"one\" \"two\"]\n"}, {"one.ini", "z = 1\n"}, {"two.ini", "z = 2\n"}},
         "z",
         2},
        // An include inside a group lands inside that group.
        {"nested include", {{"settings.ini", "physx = {INCLUDE = \"p\"\nq = 1}\n"}, {"p.ini", "rate = 60\n"}},
         "physx.rate",
         60},
        // Includes of included files are read too, relative to the root.
        {"chained include", {{"settings.ini", "INCLUDE = \"a\"\n"}, {"a.ini", "INCLUDE = \"b\"\n"}, {"b.ini", "z = 7\n"}},
         "z",
         7},
    };
    for (const Case &c : cases) {
        // A new directory per case, so that a file such as b.ini from one case cannot satisfy an
        // include in another.
        test::TempDirectory directory;
        for (const auto &file : c.files)
            directory.write(file.first, file.second);
        ConstConfigValue root = load_from(directory);
        std::string path = c.path;
        // For "a.x" the dot is at 1, giving "a" and then "x"; "z" has none and is looked up in the
        // root directly.
        size_t dot = path.find('.');
        ConstConfigValue value = dot == std::string::npos
                                     ? root.member(path.c_str())
                                     : root.member(path.substr(0, dot).c_str()).member(path.substr(dot + 1).c_str());
        // The fallback -1 is not the expected value of any case, so a missing or non-integer
        // member shows up as a mismatch.
        EXPECT_EQ(value.int_value(-1), c.expected) << c.what;
        // INCLUDE is an instruction to the loader and must not survive as a member of the merged
        // root.
        EXPECT_TRUE(root.member("INCLUDE").is_nil()) << c.what;
    }
}

TEST_F(SettingsLoaderTest, AnIncludedScalarReplacesAnObject)
{
    // Merging member by member needs an object on both sides. Here the included 5 takes the place
    // of the whole {x = 1}.
    write_files({{"settings.ini", "a = {x = 1}\nINCLUDE = \"b\"\n"}, {"b.ini", "a = 5\n"}});
    EXPECT_EQ(load().member("a").int_value(-1), 5);
}

TEST_F(SettingsLoaderTest, TheEditorFileWinsButCannotChangeTheBootPackage)
{
    write_files({{"settings.ini", "boot_package = \"boot\"\nrender_config = \"core\"\n"},
                 {"editor.ini", "boot_package = \"other\"\nrender_config = \"editor\"\n"}});
    ConstConfigValue root = load("editor.ini");
    // The two places differ on purpose: the boot package reported beside the blob comes from
    // settings.ini, while the merged tree carries the editor's "other". Code that wants the
    // package to boot must use the former.
    EXPECT_EQ(m_loaded.boot_package, IdString64("boot"));
    EXPECT_STREQ(root.member("render_config").string_value(), "editor");
    EXPECT_STREQ(root.member("boot_package").string_value(), "other");
}

TEST_F(SettingsLoaderTest, ANonObjectSettingsFileGivesAnEmptyObjectAndTheEmptyBootPackage)
{
    // An empty file is not an error: the load succeeds and callers still get an object on which
    // they can look up members.
    write_files({{"settings.ini", ""}});
    ConstConfigValue root = load();
    EXPECT_TRUE(root.is_object());
    EXPECT_EQ(m_loaded.boot_package, IdString64(""));
}

TEST_F(SettingsLoaderTest, AnIncludeCycleIsReportedAndSkipped)
{
    // settings.ini opens a.ini, which names settings.ini again while that is still being read.
    // That inner include is dropped with a message, and the members of both files are kept.
    write_files({{"settings.ini", "INCLUDE = \"a\"\ns = 1\n"}, {"a.ini", "INCLUDE = \"settings\"\na = 2\n"}});
    ConstConfigValue root = load();
    EXPECT_EQ(root.member("s").int_value(-1), 1);
    EXPECT_EQ(root.member("a").int_value(-1), 2);
    bool reported = false;
    // Any recorded message may be the one; the others are ignored, so extra logging does not break
    // the test.
    for (const std::string &message : m_messages)
        reported |= message == "Application: Include cycle at `settings.ini`";
    EXPECT_TRUE(reported);
}

TEST_F(SettingsLoaderTest, AFileThatIncludesItselfIsReadOnce)
{
    // Both entries lead back to the file being read, once ".ini" is appended, so both are skipped
    // and z is still 3.
    write_files({{"settings.ini", "INCLUDE = [\"settings\" \"settings\"]\nz = 3\n"}});
    EXPECT_EQ(load().member("z").int_value(-1), 3);
}

TEST_F(SettingsLoaderTest, IncludesThatMultiplyFailInsteadOfReadingWithoutEnd)
{
    // Three levels of 100 names each: a million reads. A file named a few times over is still fine.
    auto names = [](const char *name, int times) {
        // names("a", 2) gives INCLUDE = [ "a" "a" ] and a line end.
        std::string list = "INCLUDE = [";
        for (int i = 0; i < times; ++i)
            list += std::string(" \"") + name + "\"";
        return list + " ]\n";
    };
    // Repeated names are read again, not remembered: 1 + 100 + 10,000 + 1,000,000 reads would
    // follow, far past the limit of 4096. There is no cycle here, so cycle detection alone would
    // not stop it.
    write_files({{"settings.ini", names("a", 100)}, {"a.ini", names("b", 100)}, {"b.ini", names("c", 100)},
                 {"c.ini", "z = 1\n"}});
    DiskFileSystem disk(m_directory.path().c_str());
    DynamicString error(*default_allocator());
    LoadedSettings loaded;
    // Called directly, because load treats a failure as a test failure.
    EXPECT_FALSE(try_load_settings(disk, "settings.ini", nullptr, *default_allocator(), loaded, error));
    EXPECT_NE(std::string(error.c_str()).find("more than 4096 settings files read"), std::string::npos)
        << error.c_str();
    EXPECT_EQ(loaded.blob.blob, nullptr);

    // Replaces the first two files; b.ini remains but is no longer named. Now 1 + 10 + 100 = 111
    // reads stay below the limit, which shows that repeating a file in sequence is allowed and
    // does not count as a cycle.
    write_files({{"settings.ini", names("a", 10)}, {"a.ini", names("c", 10)}, {"c.ini", "z = 2\n"}});
    EXPECT_EQ(load().member("z").int_value(-1), 2);
}

TEST_F(SettingsLoaderTest, UnreadableOrUnparsableFilesFailNamingTheFile)
{
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;
        const char *named; // the file the error must name
    };
    // An include that is missing or does not parse fails the whole load, and the error has to name
    // the included file rather than the one that asked for it.
    const Case cases[] = {
        {"missing settings", {}, "settings.ini"},
        {"missing include", {{"settings.ini", "INCLUDE = \"gone\"\n"}}, "gone.ini"},
        {"parse error", {{"settings.ini", "a = {\n"}}, "settings.ini"},
        {"parse error in include", {{"settings.ini", "INCLUDE = \"bad\"\n"}, {"bad.ini", "x = [1 2\n"}}, "bad.ini"},
    };
    for (const Case &c : cases) {
        test::TempDirectory directory;
        for (const auto &file : c.files)
            directory.write(file.first, file.second);
        DiskFileSystem disk(directory.path().c_str());
        DynamicString error(*default_allocator());
        LoadedSettings loaded;
        EXPECT_FALSE(try_load_settings(disk, "settings.ini", nullptr, *default_allocator(), loaded, error)) << c.what;
        // The backticks are part of the search, so the name must appear whole and quoted, not as
        // the tail of a longer path.
        EXPECT_NE(std::string(error.c_str()).find(std::string("`") + c.named + "`"), std::string::npos)
            << c.what << ": " << error.c_str();
        // A failed load hands over no blob, so the caller has nothing to free.
        EXPECT_EQ(loaded.blob.blob, nullptr) << c.what;
    }
}

TEST_F(SettingsLoaderTest, AParseErrorCarriesTheParsersMessage)
{
    write_files({{"settings.ini", "a = {\n"}});
    DiskFileSystem disk(m_directory.path().c_str());
    DynamicString error(*default_allocator());
    LoadedSettings loaded;
    // The object is never closed, so parsing fails. ASSERT stops here on success, when there would
    // be no error text to examine.
    ASSERT_FALSE(try_load_settings(disk, "settings.ini", nullptr, *default_allocator(), loaded, error));
    EXPECT_NE(std::string(error.c_str()).find("Parse error"), std::string::npos) << error.c_str();
}

TEST_F(SettingsLoaderTest, IncludeEntriesThatAreNotStringsAreSkipped)
{
    // The 3 is passed over without failing the load or ending the list, so "ok" after it is still
    // read.
    write_files({{"settings.ini", "INCLUDE = [3 \"ok\"]\n"}, {"ok.ini", "z = 4\n"}});
    EXPECT_EQ(load().member("z").int_value(-1), 4);
}

} // namespace settings_loader_test
} // namespace ironfern
