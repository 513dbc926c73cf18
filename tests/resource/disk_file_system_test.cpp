/*
 * Tests a file system rooted in a directory on the real disk, together with the helpers that walk,
 * copy, hash and replace files through it. Every test gets a fresh temporary directory, a counting
 * allocator and a file system on that directory from one fixture. Files are mostly prepared and
 * checked through the temporary directory object, so what the file system does is compared with an
 * independent view of the disk. Injected open and write faults, a manual clock and a step hook are
 * process-wide state that has to be undone before another test runs.
 */
#include "resource/disk_file_system.h"
#include "resource/file_system_helpers.h"
#include "resource/stream_reader.h"

#include "foundation/murmur_hash.h"
#include "log_recorder.h"
#include "os/file_io.h"
#include "support/manual_clock.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ironfern {
namespace disk_file_system_test {

// Copies the strings into standard ones, so that a whole listing can be compared in one
// expectation and printed when it differs.
std::vector<std::string> strings_of(const Array<DynamicString> &array)
{
    std::vector<std::string> out;
    for (const DynamicString &s : array)
        out.push_back(s.c_str());
    return out;
}

struct DiskFileSystemFixture : ::testing::Test {
    // A failed ASSERT returns from the test body at once and skips its own clear_file_faults(), so
    // the destructor clears them again. Otherwise the faults would reach the next test.
    ~DiskFileSystemFixture() override { clear_file_faults(); }

    std::string read_all(const char *name)
    {
        InputStreamOrError in = fs.open_input(name, a, false);
        EXPECT_EQ(in.error, nullptr);
        // EXPECT only records the failure and carries on, so a null stream has to be caught here
        // before it is dereferenced.
        if (!in.stream)
            return {};
        StreamReader reader(a, in.stream);
        std::string bytes(in.stream->size(), '\0');
        reader.read_bytes(bytes.data(), u32(bytes.size()));
        EXPECT_FALSE(reader.failed());
        return bytes;
    }

    bool write_all(const char *name, const std::string &bytes, bool append)
    {
        OutputStreamOrError out = fs.open_output(name, a, append);
        EXPECT_EQ(out.error, nullptr);
        if (!out.stream)
            return false;
        out.stream->write(bytes.data(), u32(bytes.size()));
        // Success is the answer of close(), which also covers write errors met earlier on the
        // stream.
        return out.stream->close();
    }

    // The order of these members matters: fs takes its root from dir, so dir has to be built
    // first. Destruction runs the other way, which lets the allocator outlive the other two.
    test::TestAllocator a;
    test::TempDirectory dir;
    DiskFileSystem fs{dir.path().c_str()};
};

TEST_F(DiskFileSystemFixture, ListingIsSortedByBytesWithoutDotEntries)
{
    // The names separate byte order from other orders: "10" comes before "9", "B" before "_z"
    // before "a.txt", and the name starting with byte 0xC3 comes last. Comparing as signed char
    // would put that one first.
    for (const char *name : {"b", "B", "a.txt", "\xc3\xa9t\xc3\xa9", "_z", "10", "9"})
        dir.write(name, "x");
    dir.make_directory("sub");
    Array<DynamicString> names(a);
    // The array starts with one entry to show that list() appends: "kept" stays in front and is
    // not sorted in with the names found.
    names.resize(1);
    names[0].assign("kept");
    fs.list("", names);
    EXPECT_EQ(strings_of(names),
              (std::vector<std::string>{"kept", "10", "9", "B", "_z", "a.txt", "b", "sub", "\xc3\xa9t\xc3\xa9"}));

    Array<DynamicString> none(a);
    fs.list("missing", none);
    fs.list("a.txt", none); // a file is not a directory
    EXPECT_TRUE(none.empty());
}

TEST_F(DiskFileSystemFixture, StatusQueriesAskTheSystemEveryTime)
{
    dir.write("file", std::string(1234, 'x'));
    dir.make_directory("dir");
    struct stat st;
    ASSERT_EQ(stat((dir / "file").c_str(), &st), 0);
    // Builds the expected value independently: seconds are moved from the 1970 epoch to the 1601
    // one, then counted in units of 100 ns. The nanosecond part is cut, not rounded, so 250 ns
    // adds 2 units.
    const u64 expected_time = (u64(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull + u64(st.st_mtim.tv_nsec) / 100;

    EXPECT_TRUE(fs.exists("file"));
    EXPECT_TRUE(fs.exists("dir"));
    EXPECT_TRUE(fs.exists("")); // the root itself
    EXPECT_FALSE(fs.exists("missing"));
    // Two-letter and drive-like names are ordinary names here.
    EXPECT_FALSE(fs.exists("C:"));
    // With an empty root the name is the whole path, so nothing in front of it hides special
    // treatment of "C:".
    EXPECT_FALSE(DiskFileSystem("").exists("C:"));
    EXPECT_FALSE(DiskFileSystem("").exists("ab."));
    BoolOrError drive = DiskFileSystem("").is_directory("C:");
    EXPECT_FALSE(drive.value);
    EXPECT_NE(drive.error, nullptr);

    // A plain file gives false without an error, while a path that does not exist gives an error
    // too. Callers have to look at both fields to tell the two apart.
    BoolOrError file_is_dir = fs.is_directory("file");
    EXPECT_FALSE(file_is_dir.value);
    EXPECT_EQ(file_is_dir.error, nullptr);
    EXPECT_TRUE(fs.is_directory("dir").value);
    BoolOrError missing = fs.is_directory("missing");
    EXPECT_STREQ(missing.error, ("Cannot check if path is directory `" + (dir / "missing") + "`").c_str());

    EXPECT_EQ(fs.size("file").value, 1234u);
    EXPECT_STREQ(fs.size("missing").error, ("Cannot check size of file `" + (dir / "missing") + "`").c_str());
    EXPECT_EQ(fs.last_modified_time("file").value, expected_time);
    EXPECT_STREQ(fs.last_modified_time("missing").error,
                 ("Cannot check last modified time of file `" + (dir / "missing") + "`").c_str());
    // The file was written moments ago: its time is close to now in the same unit.
    const u64 now = current_file_time();
    // The file may appear up to 2 seconds (20000000 units) ahead of now, and the next line lets it
    // be up to an hour old. Both margins are added rather than subtracted, since the values are
    // unsigned.
    EXPECT_LE(expected_time, now + 20000000ull);
    EXPECT_GE(expected_time + 36000000000ull, now);
}

TEST_F(DiskFileSystemFixture, PathsJoinTheRootAndTheName)
{
    EXPECT_STREQ(fs.full_path("a/b.txt", a).c_str(), (dir / "a/b.txt").c_str());
    DynamicString local(a);
    EXPECT_TRUE(fs.local_path("x", local));
    EXPECT_STREQ(local.c_str(), (dir / "x").c_str());
    // The separator depends on the root: "/" does not get a second slash and an empty root gets
    // none, but "data/" keeps its own and gets another. The root is not normalised.
    EXPECT_STREQ(DiskFileSystem("/").full_path("x", a).c_str(), "/x");
    EXPECT_STREQ(DiskFileSystem("").full_path("x", a).c_str(), "x");
    EXPECT_STREQ(DiskFileSystem("data/").full_path("x", a).c_str(), "data//x");

    dir.make_directory("sub");
    dir.write("sub/f", "inside");
    // Builds a file system on a directory of another one; its root is the joined path, so "f" now
    // means "sub/f".
    DiskFileSystem sub(fs, "sub");
    EXPECT_STREQ(sub.root(), (dir / "sub").c_str());
    EXPECT_TRUE(sub.exists("f"));
    DiskFileSystem copy(sub);
    EXPECT_STREQ(copy.root(), sub.root());
    // Assignment replaces the root: copy pointed at "sub" until here and now has the root of fs.
    copy = fs;
    EXPECT_STREQ(copy.root(), fs.root());
}

TEST_F(DiskFileSystemFixture, OpeningForInputReportsMissingFilesAndRefusesDirectories)
{
    // This message quotes the name as passed and the root separately, unlike the one for a
    // directory below, which quotes the joined path.
    InputStreamOrError missing = fs.open_input("no/such", a, false);
    EXPECT_FALSE(missing.stream);
    EXPECT_STREQ(missing.error, ("File does not exist `no/such` with root `" + dir.path() + "`").c_str());

    dir.make_directory("dir");
    InputStreamOrError directory = fs.open_input("dir", a, true);
    EXPECT_FALSE(directory.stream);
    EXPECT_STREQ(directory.error, ("Cannot open file for input `" + (dir / "dir") + "`").c_str());
    // Neither refused open may leave memory behind on the caller's allocator. This has to be
    // checked before the successful open below, whose stream lives there.
    EXPECT_EQ(a.live_blocks(), 0u);

    dir.write("f", "hello");
    InputStreamOrError file = fs.open_input("f", a, true);
    ASSERT_TRUE(file.stream);
    EXPECT_EQ(file.error, nullptr);
    EXPECT_EQ(file.stream.use_count(), 1u);
    EXPECT_EQ(file.stream.allocator(), &a); // the stream lives on the caller's allocator
    EXPECT_EQ(file.stream->size(), 5u);
}

TEST_F(DiskFileSystemFixture, StreamsOutliveTheFileSystemThatOpenedThem)
{
    dir.write("f", "still here");
    // Declared outside the inner scope so that the file system is destroyed before the first byte
    // is read.
    SharedRef<InputStream> stream;
    {
        DiskFileSystem temporary(dir.path().c_str());
        stream = temporary.open_input("f", a, false).stream;
    }
    StreamReader reader(a, stream);
    DynamicString text(a);
    reader.read_remaining_text(text);
    EXPECT_STREQ(text.c_str(), "still here");
}

TEST_F(DiskFileSystemFixture, OutputTruncatesOrAppends)
{
    EXPECT_TRUE(write_all("new", "created", true)); // append creates a missing file
    EXPECT_EQ(dir.read("new"), "created");
    EXPECT_TRUE(write_all("new", "+more", true));
    EXPECT_EQ(dir.read("new"), "created+more");
    EXPECT_TRUE(write_all("new", "short", false)); // without append the old content goes
    EXPECT_EQ(dir.read("new"), "short");

    const std::string big = test::patterned_bytes(100000); // several staging buffers
    EXPECT_TRUE(write_all("big", big, false));
    EXPECT_EQ(read_all("big"), big);

    dir.make_directory("dir");
    OutputStreamOrError onto_directory = fs.open_output("dir", a, false);
    EXPECT_FALSE(onto_directory.stream);
    EXPECT_STREQ(onto_directory.error, ("Cannot open file for output `" + (dir / "dir") + "`").c_str());
    EXPECT_FALSE(fs.open_output("missing_dir/f", a, false).stream);
    // Covers the whole test: the streams of the helpers have been released, and the two refused
    // opens kept nothing.
    EXPECT_EQ(a.live_blocks(), 0u);
}

TEST_F(DiskFileSystemFixture, SeekingAnOutputStreamRewritesInPlace)
{
    OutputStreamOrError out = fs.open_output("f", a, false);
    ASSERT_TRUE(out.stream);
    out.stream->write("0123456789", 10);
    // Moves back into bytes already written. Offsets 3 to 5 are overwritten, which leaves the
    // position at 6, and the tail "6789" has to survive.
    out.stream->seek(3);
    out.stream->write("abc", 3);
    EXPECT_EQ(out.stream->position(), 6u);
    EXPECT_TRUE(out.stream->close());
    EXPECT_EQ(dir.read("f"), "012abc6789");
}

TEST_F(DiskFileSystemFixture, AFullDiskIsReportedAtCloseAndLeavesNoHole)
{
    // Has to be alive before the write fails, because the single error message is counted below.
    resource_test::LogRecorder log;
    OutputStreamOrError out = fs.open_output("save", a, false);
    ASSERT_TRUE(out.stream);
    FileFaults faults;
    faults.write_error = ENOSPC;
    faults.write_budget = 40000; // the disk fills up in the middle of the second staging buffer
    // Set only after the open, so that the stream exists and just its writes run into the fault.
    set_file_faults(faults);
    const std::string bytes = test::patterned_bytes(100000);
    out.stream->write(bytes.data(), u32(bytes.size()));
    EXPECT_TRUE(out.stream->failed());
    EXPECT_FALSE(out.stream->close());
    EXPECT_FALSE(out.stream->close()); // asked again, the answer stays
    clear_file_faults();

    // The file is exactly the first 40000 bytes. Had later buffers been written after the failure,
    // there would be data behind a gap.
    EXPECT_EQ(dir.read("save"), bytes.substr(0, 40000));
    std::vector<resource_test::LogRecorder::Message> messages = log.messages();
    // The write and both calls of close() report the failure, yet it is logged only once.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].level, LogLevel::Error);
    EXPECT_EQ(messages[0].category, "FileSystem");
    EXPECT_EQ(messages[0].text, "Cannot write file `" + (dir / "save") + "`: No space left on device");
}

TEST_F(DiskFileSystemFixture, CopyingOntoAFullDiskIsNotASuccess)
{
    dir.write("source", test::patterned_bytes(100000));
    resource_test::LogRecorder log;
    FileFaults faults;
    faults.write_error = ENOSPC;
    faults.write_budget = 1000;
    set_file_faults(faults);
    EXPECT_FALSE(copy_file(fs, "source", fs, "target"));
    clear_file_faults();
    // The same copy has to work once there is space, whatever the failed attempt left under the
    // target name.
    EXPECT_TRUE(copy_file(fs, "source", fs, "target"));
    EXPECT_EQ(dir.read("target"), dir.read("source"));
    EXPECT_FALSE(copy_file(fs, "missing", fs, "other"));
    EXPECT_FALSE(dir.exists("other")); // nothing is created when the source cannot be opened
}

TEST_F(DiskFileSystemFixture, DirectoriesRemovalAndRenaming)
{
    EXPECT_EQ(fs.make_directory("d"), nullptr);
    EXPECT_STREQ(fs.make_directory("d"), ("Cannot make directory `" + (dir / "d") + "`").c_str());
    // Missing parents inside the root are an error here; create_directories() is the helper that
    // makes every level.
    EXPECT_NE(fs.make_directory("no/parent"), nullptr);

    dir.write("a", "A");
    dir.write("b", "B");
    // The target exists, so the rename is refused with the number of EEXIST in the message. A
    // plain POSIX rename would silently replace "b".
    EXPECT_STREQ(fs.rename("a", "b"),
                 ("Error renaming `" + (dir / "a") + "` to `" + (dir / "b") + "`: " + std::to_string(EEXIST)).c_str());
    EXPECT_EQ(dir.read("b"), "B"); // never replaced
    EXPECT_EQ(fs.rename("a", "c"), nullptr);
    EXPECT_EQ(dir.read("c"), "A");
    EXPECT_EQ(fs.rename("d", "e"), nullptr); // directories move too
    EXPECT_TRUE(fs.is_directory("e").value);

    EXPECT_EQ(fs.remove("c"), nullptr);
    EXPECT_FALSE(dir.exists("c"));
    EXPECT_STREQ(fs.remove("c"), ("Cannot remove file `" + (dir / "c") + "`").c_str());
    // The directory is empty, so the C function remove() would have deleted it; this remove()
    // takes files only.
    EXPECT_NE(fs.remove("e"), nullptr); // not a directory
    EXPECT_TRUE(dir.exists("e"));
}

TEST_F(DiskFileSystemFixture, MakeDirectoryCreatesAMissingRootFirst)
{
    // Three levels of this root do not exist yet. Unlike a missing parent in a name, a missing
    // root is created by make_directory().
    DiskFileSystem deep((dir / "x/y/z").c_str());
    EXPECT_EQ(deep.make_directory(""), nullptr); // the root is the name: created on the way
    EXPECT_TRUE(dir.exists("x/y/z"));
    EXPECT_EQ(deep.make_directory("w"), nullptr);
    EXPECT_TRUE(dir.exists("x/y/z/w"));

    create_directories(fs, "p/q/r");
    EXPECT_TRUE(dir.exists("p/q/r"));
    // Makes everything up to the last slash and leaves the last component alone, so "file.txt" is
    // neither created as a file nor as a directory.
    create_parent_directories(fs, "s/t/file.txt");
    EXPECT_TRUE(dir.exists("s/t"));
    EXPECT_FALSE(dir.exists("s/t/file.txt"));
}

TEST_F(DiskFileSystemFixture, ContentHashEqualsOneShotMurmurHash)
{
    // An empty file has to hash without an error. 200000 is 3 * 65536 + 3392, so the sizes cover
    // both an even multiple of 65536 and one with a remainder.
    for (size_t size : {size_t(0), size_t(65536), size_t(200000)}) {
        const std::string bytes = test::patterned_bytes(size, u32(size));
        dir.write("f", bytes);
        U64OrError hash = fs.content_hash("f");
        EXPECT_EQ(hash.error, nullptr);
        EXPECT_EQ(hash.value, murmur_hash_64(bytes.data(), i32(bytes.size()), 0)) << size;
    }
    U64OrError missing = fs.content_hash("missing");
    // A failed hash has the value 0, but the error field is what marks the failure.
    EXPECT_EQ(missing.value, 0u);
    EXPECT_STREQ(missing.error, ("File does not exist `missing` with root `" + dir.path() + "`").c_str());
}

TEST_F(DiskFileSystemFixture, BusyFilesAreRetriedForTwoSecondsOnTheInjectedClock)
{
    dir.write("f", "x");
    // Retries sleep on this clock, so the waits can be counted and the test does not really take
    // seconds.
    test::ScopedManualClock clock;
    FileFaults faults;
    faults.open_error = ETXTBSY;
    // Three failed opens mean three sleeps of 100 ms, 300 ms in all, before the next attempt
    // succeeds.
    faults.open_failures = 3;
    set_file_faults(faults);
    EXPECT_TRUE(fs.open_output("f", a, true).stream); // free after three attempts
    EXPECT_EQ(clock.sleeps(), 3u);
    EXPECT_EQ(clock.slept_milliseconds(), 300u);

    // Far more failures than fit into the retry time, so the open has to give up by the clock:
    // 2000 ms / 100 ms = 20 further sleeps.
    faults.open_failures = 1000;
    set_file_faults(faults);
    InputStreamOrError busy = fs.open_input("f", a, false);
    EXPECT_FALSE(busy.stream);
    EXPECT_STREQ(busy.error, ("Cannot open file for input `" + (dir / "f") + "`").c_str());
    EXPECT_EQ(clock.sleeps(), 3u + 20u); // 100 ms apart until 2 seconds have passed

    faults.open_error = EACCES; // not transient: no retry
    // One failure is enough: a second attempt would succeed, so getting no stream shows that none
    // was made. The sleep count stays at 23 for the same reason.
    faults.open_failures = 1;
    set_file_faults(faults);
    EXPECT_FALSE(fs.open_input("f", a, false).stream);
    EXPECT_EQ(clock.sleeps(), 23u);
}

TEST_F(DiskFileSystemFixture, ReplaceFileKeepsTheOldFileUntilTheNewOneIsInPlace)
{
    // One row gives the files present before the call and what has to be there afterwards.
    struct Case {
        const char *name;
        bool target_exists, backup_exists, replacement_exists;
        bool succeeds;
        const char *target_after; // content of the target afterwards, or nullptr for none
        const char *backup_after; // content of the backup afterwards, or nullptr for none
    };
    const Case cases[] = {
        // The old file stays as the backup.
        {"plain replacement", true, false, true, true, "new", "old"},
        {"an old backup is replaced", true, true, true, true, "new", "old"},
        {"no target yet", false, false, true, true, "new", nullptr},
        {"missing replacement leaves everything", true, false, false, false, "old", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share their file names, so leftovers of the previous row are deleted first.
        // The result is ignored because a file may well be absent.
        for (const char *name : {"t", "t.bak", "t.new"})
            std::remove((dir / name).c_str());
        if (c.target_exists)
            dir.write("t", "old");
        if (c.backup_exists)
            dir.write("t.bak", "older");
        if (c.replacement_exists)
            dir.write("t.new", "new");
        // The arguments are target, replacement and backup. In the second row "old" moves from "t"
        // to "t.bak", pushing out "older", and "new" moves from "t.new" to "t".
        const char *error = replace_file(fs, "t", "t.new", "t.bak");
        EXPECT_EQ(error == nullptr, c.succeeds) << (error ? error : "");
        EXPECT_EQ(dir.exists("t"), c.target_after != nullptr);
        if (c.target_after) {
            EXPECT_EQ(dir.read("t"), c.target_after);
        }
        EXPECT_EQ(dir.exists("t.bak"), c.backup_after != nullptr);
        if (c.backup_after) {
            EXPECT_EQ(dir.read("t.bak"), c.backup_after);
        }
    }
}

// A crash at any step of replace_file (the hook stops it there, leaving the files as they are) leaves the target
// whole: the old bytes up to the rename, the new ones after it.
TEST_F(DiskFileSystemFixture, ReplaceFileLeavesTheOldOrTheNewFileAfterACrashAtAnyStep)
{
    // The hook is a plain function, so the step to stop at reaches it through the user pointer. It
    // returns true to carry on and false at the chosen step, which ends replace_file() there.
    struct Stop {
        ReplaceFileStep at;
        static bool hook(ReplaceFileStep step, void *user) { return step != static_cast<Stop *>(user)->at; }
    };
    for (u32 step = 0; step < u32(ReplaceFileStep::COUNT); ++step) {
        SCOPED_TRACE(step);
        for (const char *name : {"t", "t.bak", "t.new"})
            std::remove((dir / name).c_str());
        dir.write("t", "old contents");
        dir.write("t.bak", "older");
        dir.write("t.new", "new contents");
        Stop stop{ReplaceFileStep(step)};
        set_replace_file_step_hook(&Stop::hook, &stop);
        const char *error = replace_file(fs, "t", "t.new", "t.bak");
        // Unhooked before the ASSERT below can leave the test, because the hook holds a pointer to
        // the local stop.
        set_replace_file_step_hook(nullptr, nullptr);
        // A stop is an error even at the steps after the rename, so an error from replace_file()
        // does not prove that the target is still the old one.
        EXPECT_NE(error, nullptr);
        ASSERT_TRUE(dir.exists("t"));
        // The hook runs once its step is done: stopping at REPLACE_TARGET already finds the new
        // bytes. The comparison relies on the enumerators being in the order in which the steps
        // run.
        EXPECT_EQ(dir.read("t"), step >= u32(ReplaceFileStep::REPLACE_TARGET) ? "new contents" : "old contents");
    }
}

TEST_F(DiskFileSystemFixture, WalkAndFilteredListings)
{
    for (const char *d : {"root/a", "root/b/c"})
        dir.make_directory(d);
    for (const char *f : {"root/x.lua", "root/a/y.txt", "root/b/c/z.lua", "root/b/w.lua"})
        dir.write(f, "x");

    Array<DynamicString> files(a);
    // Without a filter every file is kept, and the last argument leaves directories out of the
    // result. Each directory is finished at its place in the sorted order, so "root/b/c/z.lua"
    // comes before "root/b/w.lua".
    walk(fs, "root", files, nullptr, nullptr, false);
    EXPECT_EQ(strings_of(files),
              (std::vector<std::string>{"root/a/y.txt", "root/b/c/z.lua", "root/b/w.lua", "root/x.lua"}));

    // Directories are always entered, files kept by extension.
    auto lua_only = [](bool is_directory, const char *, const char *name, void *) {
        return is_directory || std::string(name).ends_with(".lua");
    };
    Array<DynamicString> with_directories(a);
    // Directories are now listed too, each before its contents. "root/a" appears although its only
    // file was filtered out.
    walk(fs, "root", with_directories, lua_only, nullptr, true);
    EXPECT_EQ(strings_of(with_directories), (std::vector<std::string>{"root/a", "root/b", "root/b/c", "root/b/c/z.lua",
                                                                      "root/b/w.lua", "root/x.lua"}));

    auto directories = [](bool is_directory, const char *, const char *, void *) { return is_directory; };
    Array<DynamicString> names(a), paths(a);
    // These two look at one level only, so "root/b/c" is missing from both. They differ in the
    // result: bare names here, names with the directory in front below.
    list_filtered(fs, "root", names, directories, nullptr);
    list_filtered_paths(fs, "root", paths, directories, nullptr);
    EXPECT_EQ(strings_of(names), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(strings_of(paths), (std::vector<std::string>{"root/a", "root/b"}));
}

TEST_F(DiskFileSystemFixture, CopyingFilesIntoDirectories)
{
    dir.make_directory("src/sub");
    dir.write("src/one", "1");
    dir.write("src/sub/two", "22");
    // Only the last component of the source name is kept, so "src/sub/two" lands directly in
    // "out/flat", which is created on the way.
    EXPECT_TRUE(copy_file_to_directory(fs, "src/sub/two", fs, "out/flat"));
    EXPECT_EQ(dir.read("out/flat/two"), "22");

    Array<DynamicString> names(a);
    for (const char *n : {"one", "sub/two"}) {
        names.resize(names.size() + 1);
        names.back().assign(n);
    }
    // Here the names are relative to "src" and keep their directories, so "sub/two" needs
    // "out/tree/sub" to be created as well.
    EXPECT_TRUE(copy_files(fs, "src", names, fs, "out/tree"));
    EXPECT_EQ(dir.read("out/tree/one"), "1");
    EXPECT_EQ(dir.read("out/tree/sub/two"), "22");
}

} // namespace disk_file_system_test
} // namespace ironfern
