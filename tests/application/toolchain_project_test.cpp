/*
 * Checks which directories come out of the project selected in a toolchain configuration. A test
 * writes the configuration into a temporary toolchain folder, names that folder with `--toolchain`
 * on a made-up command line, and hands the arguments through a cursor to toolchain_project_lookup.
 * The last test goes through parse_application_options instead and sees the same project arrive in
 * the options. The fixture holds the arena and the argument strings, so they are still alive when
 * a test reads the result.
 */
#include "application/toolchain_project.h"

#include "application/application_options.h"
#include "foundation/log.h"
#include "support/temp_directory.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace toolchain_project_test {

// Gives owned strings the shape of argc and argv. The pointers are taken only after m_storage has
// its final content, because a string that moved later could leave its pointer dangling. For the
// same reason an instance must not be copied: the copy would point into the strings of the first
// one.
class ToolchainArguments {
public:
    explicit ToolchainArguments(std::vector<std::string> arguments) : m_storage(std::move(arguments))
    {
        for (std::string &argument : m_storage)
            m_pointers.push_back(argument.data());
    }
    u32 count() const { return u32(m_pointers.size()); }
    // No null pointer follows the last argument, so readers must rely on count().
    char **data() { return m_pointers.data(); }

private:
    std::vector<std::string> m_storage;
    std::vector<char *> m_pointers;
};

// Makes an absent directory comparable and printable, as a std::string must not be built from
// null. The tables write "(null)" where they expect none.
std::string or_null(const char *value)
{
    return value ? value : "(null)";
}

// A toolchain folder T with T/settings/ToolChainConfiguration_1_9.config; the lookup runs through the options.
class ToolchainProjectTest : public ::testing::Test {
protected:
    // Creates just the folder. Its presence makes the lookup read the configuration here instead
    // of in the user's local settings.
    ToolchainProjectTest() { m_toolchain.make_directory("settings"); }

    void configure(const std::string &text) const
    {
        m_toolchain.write(std::string("settings/") + TOOLCHAIN_CONFIGURATION_NAME, text);
    }

    ToolchainProject lookup(std::vector<std::string> extra)
    {
        std::vector<std::string> all = {"game", "--toolchain", m_toolchain.path()};
        all.insert(all.end(), extra.begin(), extra.end());
        // Held in a member so that the argument strings outlive this call, since the test reads
        // the project after it. The next lookup frees them, so results of an earlier one should
        // not be read from then on.
        m_arguments = std::make_unique<ToolchainArguments>(all);
        ArgumentCursor cursor = make_argument_cursor(m_arguments->data(), m_arguments->count(), m_arena);
        return toolchain_project_lookup(cursor);
    }

    test::TempDirectory m_toolchain;
    test::TempDirectory m_project;
    ApplicationOptions m_options; // only for its arena
    // Refers into m_options and must therefore be declared after it.
    Allocator &m_arena = m_options.arena;
    std::unique_ptr<ToolchainArguments> m_arguments;
};

TEST_F(ToolchainProjectTest, DataDirectoryTable)
{
    struct Case {
        const char *what;
        const char *base;                // "P" stands for the source directory
        std::vector<std::string> extra;  // further arguments
        std::string data_dir;
        std::string bundle_dir;
    };
    const Case cases[] = {
        {"base equals source", "P", {}, "P_data/win32", "(null)"},
        {"other base", "B", {}, "B/win32", "(null)"},
        {"compile-for changes the platform", "B", {"--compile-for", "ps4"}, "B/ps4", "(null)"},
        {"bundle", "P", {"--bundle"}, "P_data/win32", "P_data/win32_bundled"},
    };
    for (const Case &c : cases) {
        std::string source = m_project.path();
        std::string base = std::string(c.base) == "P" ? source : c.base;
        // The index counts from zero, so 1 selects the second entry. The first one, with "x" and
        // "y", would show up in the results if the index were ignored.
        configure("ProjectIndex = 1\nProjects = [ { SourceDirectory = \"x\" DataDirectoryBase = \"y\" } { "
                  "SourceDirectory = \"" + source + "\" DataDirectoryBase = \"" + base + "\" } ]\n");
        ToolchainProject project = lookup(c.extra);
        // Replaces only a leading P: "P_data/win32" becomes the source directory followed by
        // "_data/win32", while "B/win32" and "(null)" pass through unchanged. The "_data" suffix
        // is expected just where base and source are the same.
        auto expand = [&](std::string s) {
            if (!s.empty() && s[0] == 'P')
                s = source + s.substr(1);
            return s;
        };
        EXPECT_EQ(or_null(project.data_dir), expand(c.data_dir)) << c.what;
        EXPECT_EQ(or_null(project.bundle_dir), expand(c.bundle_dir)) << c.what;
        EXPECT_EQ(or_null(project.source_dir), source) << c.what;
    }
}

TEST_F(ToolchainProjectTest, MappedFolders)
{
    m_project.make_directory("tools");
    // The four backslashes are two in the configuration text and one after parsing, giving
    // Y\shared. Its name "shared" shows that a backslash separates folders as well as a slash. The
    // 4 is not a string and adds no folder.
    configure("ProjectIndex = 0\nProjects = [ { SourceDirectory = \"" + m_project.path() +
              "\" DataDirectoryBase = \"B\" MappedFolders = [\"X/tools\" \"Y\\\\shared\" 4] } ]\n");
    ToolchainProject project = lookup({});
    // No repository path and no T/core: no "core"; X/tools is skipped because the source has "tools".
    ASSERT_EQ(project.mapped_count, 1u);
    EXPECT_STREQ(project.mapped_names[0], "shared");
    EXPECT_STREQ(project.mapped_paths[0], "Y\\shared");

    m_toolchain.make_directory("core");
    // The same configuration now yields one folder more, because T/core exists; "core" comes
    // before the listed folders.
    project = lookup({});
    ASSERT_EQ(project.mapped_count, 2u);
    EXPECT_STREQ(project.mapped_names[0], "core");
    EXPECT_EQ(std::string(project.mapped_paths[0]), m_toolchain / "core");

    // T/core is still there from the step above, so this also shows that the repository path takes
    // precedence over it.
    configure("SourceRepositoryPath = \"R\"\nProjectIndex = 0\nProjects = [ { SourceDirectory = \"S\" "
              "DataDirectoryBase = \"B\" } ]\n");
    project = lookup({});
    ASSERT_EQ(project.mapped_count, 1u);
    EXPECT_STREQ(project.mapped_paths[0], "R/core");
}

TEST_F(ToolchainProjectTest, NoUsableProjectGivesNothing)
{
    const char *cases[] = {
        "ProjectIndex = 3\nProjects = [ { SourceDirectory = \"S\" DataDirectoryBase = \"B\" } ]", // out of range
        "ProjectIndex = -1\nProjects = [ { SourceDirectory = \"S\" DataDirectoryBase = \"B\" } ]", // negative
        "Projects = [ { SourceDirectory = \"S\" DataDirectoryBase = \"B\" } ]",                   // no index
        "ProjectIndex = 0\nProjects = [ 5 ]",                                                      // not an object
        "ProjectIndex = 0\nProjects = [",                                                          // parse error
    };
    // These cases may log errors on purpose. The checks in the loop do not end the test on
    // failure, so the log is always switched back on after it.
    set_log_silenced(true);
    for (const char *text : cases) {
        configure(text);
        ToolchainProject project = lookup({});
        EXPECT_EQ(project.data_dir, nullptr) << text;
        EXPECT_EQ(project.mapped_count, 0u) << text;
    }
    set_log_silenced(false);
}

TEST_F(ToolchainProjectTest, WithoutTheSettingsFolderTheLocalSettingsAreRead)
{
    test::TempDirectory config_home;
    const char *saved = std::getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the pointer that getenv returned. `saved` itself is
    // used later only to tell a set variable from an unset one.
    std::string saved_value = saved ? saved : "";
    setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
    config_home.make_directory("Quorvale/Ironfern/Settings");
    config_home.write(std::string("Quorvale/Ironfern/Settings/") + TOOLCHAIN_CONFIGURATION_NAME,
                      "ProjectIndex = 0\nProjects = [ { SourceDirectory = \"S\" DataDirectoryBase = \"B\" } ]");
    // Has no settings folder, which sends the lookup to the configuration below XDG_CONFIG_HOME.
    test::TempDirectory bare_toolchain;
    std::vector<std::string> all = {"game", "--toolchain", bare_toolchain.path()};
    ToolchainArguments arguments(all);
    ToolchainProject project =
        toolchain_project_lookup(make_argument_cursor(arguments.data(), arguments.count(), m_arena));
    // The variable belongs to the whole process, so its old state is put back for later tests. One
    // that was unset is removed again, as an empty value is not the same thing.
    if (saved)
        setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(or_null(project.data_dir), "B/win32");
}

TEST_F(ToolchainProjectTest, TheProjectReplacesTheDiscoveredDirectories)
{
    configure("ProjectIndex = 0\nProjects = [ { SourceDirectory = \"S\" DataDirectoryBase = \"B\" } ]");
    std::vector<std::string> all = {"game", "--toolchain", m_toolchain.path(), "--bundle"};
    ToolchainArguments arguments(all);
    ApplicationOptions options;
    parse_application_options(options, arguments.count(), arguments.data());
    EXPECT_EQ(or_null(options.core.data_dir), "B/win32");
    EXPECT_EQ(or_null(options.core.bundle_dir), "B/win32_bundled");
    EXPECT_EQ(or_null(options.compile.source_dir), "S");
    // Neither compile nor continue was given on this command line; both come with the toolchain
    // project.
    EXPECT_TRUE(options.compile.compile);
    EXPECT_TRUE(options.compile.continue_option);
}

} // namespace toolchain_project_test
} // namespace ironfern
