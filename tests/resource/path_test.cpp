#include "resource/path.h"

#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace path_test {

std::vector<std::string> strings_of(const Array<DynamicString> &array)
{
    std::vector<std::string> out;
    for (const DynamicString &s : array)
        out.push_back(s.c_str());
    return out;
}

TEST(Path, JoinPutsOneSeparatorOnlyBetweenTwoNonEmptyParts)
{
    struct Case {
        const char *directory, *name, *joined;
    };
    const Case cases[] = {
        {"data", "a/b.txt", "data/a/b.txt"}, // the ordinary case
        {"/", "x", "/x"},                    // the root is not doubled
        {"", "x", "x"},                      // an empty root leaves the name relative to the working directory
        {"data/", "x", "data//x"},           // a trailing separator is not looked at
        {"data", "", "data"},                // an empty name gives the directory unchanged
        {"", "", ""},                        // nothing at all
        {"C:", "x", "C:/x"},                 // nothing special about drive-like roots
    };
    test::TestAllocator a;
    for (const Case &c : cases)
        EXPECT_STREQ(path_join(c.directory, c.name, a).c_str(), c.joined) << c.directory << " + " << c.name;
}

TEST(Path, DirectoryAndFileNameSplitAtTheLastSeparatorOfEitherKind)
{
    struct Case {
        const char *path, *directory, *file_name;
        u32 last_separator;
    };
    const Case cases[] = {
        {"a.txt", "", "a.txt", 0},          // no separator: no directory, the whole path is the name
        {"a\\b.txt", "a", "b.txt", 1},      // a backslash separates too
        {"/x", "", "x", 0},                 // the root's separator leaves an empty directory
        {"a/", "a", "", 1},                 // a trailing separator leaves an empty name
        {"a/b\\c/d.e", "a/b\\c", "d.e", 5}, // mixed separators: the last one counts
        {"", "", "", 0},                    // the empty path
    };
    test::TestAllocator a;
    for (const Case &c : cases) {
        EXPECT_STREQ(path_directory(c.path, a).c_str(), c.directory) << c.path;
        EXPECT_STREQ(path_file_name(c.path, a).c_str(), c.file_name) << c.path;
        EXPECT_STREQ(path_file_name_start(c.path), c.file_name) << c.path;
        EXPECT_EQ(path_file_name_length(c.path), std::string(c.file_name).size()) << c.path;
        EXPECT_EQ(path_last_separator(c.path), c.last_separator) << c.path;
    }
}

TEST(Path, ExtensionIsTheTextAfterTheLastDotOfTheFileName)
{
    struct Case {
        const char *path;
        const char *extension; // path_extension, lower-cased
        const char *stripped;  // path_strip_extension
        bool has_any;
    };
    const Case cases[] = {
        {"Data/Model.PNG", "png", "Data/Model", true},   // lower-cased
        {".profile", "", ".profile", false},             // a dot at index 0 is not an extension dot
        {"dir.d/file", "", "dir.d/file", false},         // a dot in a directory name is not seen
        {"dir.d\\file", "", "dir.d\\file", false},       // nor behind a backslash
        {"dir/Name.Tar.GZ", "gz", "dir/Name.Tar", true}, // only the last dot counts
        {"name.", "", "name", true},                     // a dot with nothing after it
        {"a/.hidden", "hidden", "a/", true},             // a dot at the start of a later name is seen
        {"", "", "", false},                             // the empty path
    };
    test::TestAllocator a;
    for (const Case &c : cases) {
        EXPECT_STREQ(path_extension(c.path, a).c_str(), c.extension) << c.path;
        EXPECT_STREQ(path_strip_extension(c.path, a).c_str(), c.stripped) << c.path;
        EXPECT_EQ(path_has_any_extension(c.path), c.has_any) << c.path;
        DynamicString in_place(a, c.path);
        strip_extension(in_place);
        EXPECT_STREQ(in_place.c_str(), c.stripped) << c.path;
    }
}

TEST(Path, HasExtensionIgnoresCaseAndTreatsNoExtensionAsEmpty)
{
    struct Case {
        const char *path, *extension;
        bool expected;
    };
    const Case cases[] = {
        {"a/b.Lua", "lua", true}, // ASCII case is ignored
        {"a/b.lua", "lu", false}, // the whole extension must match
        {"a/b", "", true},        // no extension matches only the empty one
        {"a/b", "lua", false},    // ... and nothing else
        {"a.d/b", "d/b", false},  // a dot before the last separator is not an extension
    };
    for (const Case &c : cases)
        EXPECT_EQ(path_has_extension(c.path, c.extension), c.expected) << c.path << " ~ " << c.extension;
    EXPECT_STREQ(path_extension_start("a/b.Lua"), "Lua");
    EXPECT_STREQ(path_extension_start("a.d/b"), "");
}

TEST(Path, AddReplaceAndJoinExtensions)
{
    test::TestAllocator a;
    EXPECT_STREQ(path_add_extension("a/b", "txt", a).c_str(), "a/b.txt");
    EXPECT_STREQ(path_add_extension("a/b", "", a).c_str(), "a/b."); // the dot is always added
    EXPECT_STREQ(path_add_extension("", "txt", a).c_str(), ".txt");
    EXPECT_STREQ(path_replace_extension("a/b.txt", "png", a).c_str(), "a/b.png");
    EXPECT_STREQ(path_replace_extension("a/b.txt", "", a).c_str(), "a/b");
    EXPECT_STREQ(path_replace_extension("a.d/b", "png", a).c_str(), "a.d/b.png");
    DynamicString out(a, "old");
    path_join_extension("base", "ext", out);
    EXPECT_STREQ(out.c_str(), "base.ext");
}

TEST(Path, SplitExtensionLowerCasesAndLeavesTheExtensionAloneWithoutOne)
{
    test::TestAllocator a;
    DynamicString base(a), extension(a);
    path_split_extension("dir/Name.Tar.GZ", base, extension);
    EXPECT_STREQ(base.c_str(), "dir/Name.Tar");
    EXPECT_STREQ(extension.c_str(), "gz");

    extension.assign("kept");
    path_split_extension("dir.d/file", base, extension);
    EXPECT_STREQ(base.c_str(), "dir.d/file");
    EXPECT_STREQ(extension.c_str(), "kept");

    // The path may be the base's own text.
    base.assign("x/Y.Z");
    path_split_extension(base.c_str(), base, extension);
    EXPECT_STREQ(base.c_str(), "x/Y");
    EXPECT_STREQ(extension.c_str(), "z");
}

TEST(Path, RelativeNeedsASeparatorAfterThePrefix)
{
    struct Case {
        const char *prefix, *path;
        const char *relative; // nullptr: not under the prefix
    };
    const Case cases[] = {
        {"data", "data/x", "x"},       // the separator after the prefix is skipped
        {"data", "database", nullptr}, // a longer name is not under the prefix
        {"data/", "data/x", "x"},      // a prefix ending in a separator
        {"data", "data\\x", "x"},      // a backslash after the prefix
        {"", "abc", "abc"},            // an empty prefix gives the path
        {"data", "other/x", nullptr},  // a different start
        {"data", "data", nullptr},     // the prefix itself has nothing below it
        {"data", "data/", ""},         // the directory with a trailing separator
    };
    for (const Case &c : cases) {
        const char *relative = path_relative(c.prefix, c.path);
        if (c.relative) {
            EXPECT_STREQ(relative, c.relative) << c.prefix << " | " << c.path;
        } else {
            EXPECT_EQ(relative, nullptr) << c.prefix << " | " << c.path;
        }
    }

    test::TestAllocator a;
    Array<DynamicString> paths(a), relative(a);
    for (const char *p : {"data/a", "database", "data/b/c", "x"}) {
        paths.resize(paths.size() + 1);
        paths.back().assign(p);
    }
    paths_relative("data", paths, relative);
    EXPECT_EQ(strings_of(relative), (std::vector<std::string>{"a", "b/c"}));

    Array<DynamicString> joined(a);
    join_each("root", relative, joined);
    EXPECT_EQ(strings_of(joined), (std::vector<std::string>{"root/a", "root/b/c"}));
}

TEST(Path, ComponentsRunFromFirstToLastAndKeepANetworkRootWhole)
{
    struct Case {
        const char *path;
        std::vector<std::string> components;
    };
    const Case cases[] = {
        {"//server", {"//server"}},                       // two separators and a name: one component
        {"//server/share/f", {"//server", "share", "f"}}, // the share root stays whole below it
        {"\\\\server\\share", {"\\\\server", "share"}},   // written with backslashes
        {"/a/b", {"/", "a", "b"}},                        // an absolute path starts with "/"
        {"a\\b/c", {"a", "b", "c"}},                      // mixed separators
        {"a", {"a"}},                                     // a single name
        {"", {}},                                         // nothing
        {"a//b/", {"a", "b"}},                            // empty pieces are left out
        {"/", {"/"}},                                     // the root alone
    };
    test::TestAllocator a;
    Array<DynamicString> out(a);
    for (const Case &c : cases) {
        out.resize(3); // left-overs from an earlier call must go
        path_components(c.path, out);
        EXPECT_EQ(strings_of(out), c.components) << c.path;
    }
}

TEST(Path, ToBackslashesTurnsEverySeparator)
{
    char path[] = "a/b\\c/d";
    path_to_backslashes(path);
    EXPECT_STREQ(path, "a\\b\\c\\d");
}

} // namespace path_test
} // namespace ironfern
