/*
 * Checks the table that maps a type id and a name id to loose data files, and the numbered change
 * lists that tell which resources were modified. Most tests write index or list bytes into a
 * temporary directory, load them through the disk file system, and compare lookups, contents and
 * log messages. Damaged input is expected to leave a usable object and a logged message, not a
 * crash. Memory comes from a counting allocator, which lets some tests show that everything was
 * given back.
 */
#include "resource/exploded_database.h"

#include "foundation/id_string.h"
#include "log_recorder.h"
#include "resource/async_file.h"
#include "resource/disk_file_system.h"
#include "resource/stream_reader.h"
#include "support/bytes_of.h"
#include "writers/bundle_writer.h"
#include "writers/exploded_database_writer.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace exploded_database_test {

using test::bytes_of;

// Takes the length from the reader, so a comparison with the expected bytes also catches a stream
// that is too long or too short.
std::vector<u8> read_stream(const SharedRef<InputStream> &stream, Allocator &allocator)
{
    StreamReader reader(allocator, stream);
    std::vector<u8> out(reader.size());
    reader.read_bytes(out.data(), u32(out.size()));
    return out;
}

struct DatabaseFixture : ::testing::Test {
    test::TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    // Declared in the fixture so that it outlives the databases and lists the tests build from it;
    // live_blocks then shows what was not freed.
    test::TestAllocator allocator;

    void write(const std::string &name, const std::vector<u8> &bytes)
    {
        ASSERT_TRUE(test::write_whole_file(directory / name, bytes));
    }
};

TEST_F(DatabaseFixture, ZeroEntriesStillReadTheChangeNumber)
{
    write("exploded_database.db", test::write_database_index({}, 42));
    ExplodedDatabase database(file_system, allocator);
    EXPECT_EQ(database.entry_count(), 0u);
    EXPECT_EQ(database.change_number(), 42u);
    EXPECT_EQ(database.find(0, 0), nullptr);
}

// The ids are chosen to differ under signed comparison: 0x8000000000000000 would then be the
// smallest name and come before 0x7fffffffffffffff, and the type 0xffffffffffffffff would be -1
// and come before 5.
TEST_F(DatabaseFixture, IdsAreOrderedAsUnsignedNumbers)
{
    test::ExplodedDatabaseWriter writer;
    writer.resource(5, 0x8000000000000000ull, bytes_of("high"));
    writer.resource(5, 0x7fffffffffffffffull, bytes_of("low"), bytes_of("stream bytes"));
    writer.resource(0xffffffffffffffffull, 1, bytes_of("last type"));
    ASSERT_TRUE(writer.write(directory.path(), 9));
    ExplodedDatabase database(file_system, allocator);
    ASSERT_EQ(database.entry_count(), 3u);
    // Entries are ordered by type first and by name within a type, so type 5 fills the first two
    // places although its names are far larger than 1.
    EXPECT_EQ(database.entries()[0].name_id, 0x7fffffffffffffffull);
    EXPECT_EQ(database.entries()[1].name_id, 0x8000000000000000ull);
    EXPECT_EQ(database.entries()[2].type_id, 0xffffffffffffffffull);

    const DatabaseEntry *low = database.find(5, 0x7fffffffffffffffull);
    const DatabaseEntry *high = database.find(5, 0x8000000000000000ull);
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);
    EXPECT_TRUE(database.has_stream(low));
    EXPECT_FALSE(database.has_stream(high));
    // The type exists but the name does not: both ids have to match.
    EXPECT_EQ(database.find(5, 1), nullptr);
    EXPECT_EQ(read_stream(database.open_data(5, 0x8000000000000000ull, allocator), allocator), bytes_of("high"));
    EXPECT_EQ(read_stream(database.open_entry_stream(low, allocator), allocator), bytes_of("stream bytes"));
    EXPECT_FALSE(database.open_data(5, 1, allocator));
    EXPECT_NE(database.data_time(high), 0u);

    AsyncFile *file = database.open_stream(5, 0x7fffffffffffffffull, allocator);
    ASSERT_NE(file, nullptr);
    // "stream " is 7 bytes long, so offset 7 with size 5 selects "bytes". The range is set before
    // the stream is taken, and the reader then shows only that part.
    file->set_range(7, 5);
    StreamReader reader(allocator);
    file->take_stream(reader);
    std::vector<u8> range(reader.size());
    reader.read_bytes(range.data(), u32(range.size()));
    EXPECT_EQ(range, bytes_of("bytes"));
    reader.reset(SharedRef<InputStream>(), 0, 0);
    // The caller owns the file open_stream returned and deletes it through the allocator it passed
    // in.
    allocator.make_delete(file);
    // An entry that exists but has no stream gives null, in agreement with has_stream above.
    EXPECT_EQ(database.open_stream(5, 0x8000000000000000ull, allocator), nullptr);
}

// The directory is the hash's top byte in two digits: 0x0123456789abcdef goes to data/01/,
// followed by all sixteen digits, the first two repeated.
TEST(DataFileName, UsesTheTopByteAndAllSixteenDigits)
{
    struct Case {
        u64 hash;
        const char *name;
    };
    const Case cases[] = {
        {0, "data/00/0000000000000000"},
        {0x00000000000000abull, "data/00/00000000000000ab"}, // leading zeros kept
        {0xff00000000000001ull, "data/ff/ff00000000000001"},
        {0x0123456789abcdefull, "data/01/0123456789abcdef"},
    };
    for (const Case &c : cases) {
        // Each name has 5 + 2 + 1 + 16 = 24 characters; the extra element holds the terminating
        // zero.
        char name[ExplodedDatabase::DATA_FILE_NAME_LENGTH + 1];
        data_file_name(c.hash, name);
        EXPECT_STREQ(name, c.name);
        // The test writer names files on its own, so the two must agree or the database would not
        // find what the writer wrote.
        EXPECT_EQ(test::database_data_file_name(c.hash), c.name);
    }
}

TEST_F(DatabaseFixture, DamagedIndexesGiveAnErrorAndAnEmptyTable)
{
    std::vector<u8> good = test::write_database_index({{1, 2, 3, 0}, {1, 3, 4, 0}}, 7);
    std::vector<u8> huge_count = good;
    // Bytes 4 to 7 hold the entry count, which becomes 0xffffffff while only two entries are
    // present.
    huge_count[4] = huge_count[5] = huge_count[6] = huge_count[7] = 0xff;
    struct Case {
        const char *what;
        bool present;
        std::vector<u8> bytes;
    };
    const Case cases[] = {
        {"missing file", false, {}},
        {"empty file", true, {}},
        {"count but no change number", true, std::vector<u8>(good.begin(), good.begin() + 8)},
        {"last entry cut", true, std::vector<u8>(good.begin(), good.end() - 5)},
        {"count larger than the file", true, huge_count},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case, so no index from an earlier one can be picked up.
        test::TempDirectory local;
        DiskFileSystem local_files(local.path().c_str());
        if (c.present) {
            ASSERT_TRUE(test::write_whole_file(local / "exploded_database.db", c.bytes));
        }
        // Made before the database because the constructor reads the index and logs its error
        // there.
        resource_test::LogRecorder log;
        ExplodedDatabase database(local_files, allocator);
        EXPECT_EQ(database.entry_count(), 0u);
        EXPECT_EQ(database.change_number(), ExplodedDatabase::NO_CHANGE_NUMBER);
        EXPECT_EQ(database.find(1, 2), nullptr);
        // One error per failed load, also when the file is simply missing.
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].level, LogLevel::Error);
        EXPECT_EQ(log.messages()[0].category, "ExplodedDatabase");
        EXPECT_NE(log.messages()[0].text.find("exploded_database.db"), std::string::npos);
    }
}

TEST_F(DatabaseFixture, UnsortedEntriesAreSortedWithAWarning)
{
    // Each entry is a type, a name, a data hash and one more value. Sorted, the order becomes (1,
    // 5), (1, 0x8000000000000000), (2, 1), so all three have to move.
    write("exploded_database.db",
          test::write_database_index({{2, 1, 10, 0}, {1, 0x8000000000000000ull, 11, 0}, {1, 5, 12, 0}}, 3));
    resource_test::LogRecorder log;
    ExplodedDatabase database(file_system, allocator);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].level, LogLevel::Warning);
    ASSERT_NE(database.find(1, 5), nullptr);
    // The hash 12 was written with (1, 5), which shows that sorting moves whole entries and not
    // just their ids.
    EXPECT_EQ(database.find(1, 5)->data_hash, 12u);
    ASSERT_NE(database.find(1, 0x8000000000000000ull), nullptr);
    ASSERT_NE(database.find(2, 1), nullptr);
}

TEST_F(DatabaseFixture, ReloadReadsTheNewIndex)
{
    write("exploded_database.db", test::write_database_index({{1, 1, 1, 0}}, 1));
    ExplodedDatabase *database = create_exploded_database(file_system, allocator);
    ASSERT_NE(database, nullptr);
    EXPECT_NE(database->find(1, 1), nullptr);
    write("exploded_database.db", test::write_database_index({{2, 2, 2, 0}, {3, 3, 3, 0}}, 2));
    database->reload();
    // The new index replaces the table; entries of the old one are not kept.
    EXPECT_EQ(database->find(1, 1), nullptr);
    EXPECT_NE(database->find(3, 3), nullptr);
    EXPECT_EQ(database->change_number(), 2u);
    // A reload that fails empties the table and says so through the change number, so callers see the change.
    write("exploded_database.db", std::vector<u8>(6, 0));
    {
        // Six bytes end inside the count, which takes bytes 4 to 7, so this load fails and its
        // error goes to the recorder.
        resource_test::LogRecorder log;
        database->reload();
    }
    EXPECT_EQ(database->find(3, 3), nullptr);
    EXPECT_EQ(database->change_number(), ExplodedDatabase::NO_CHANGE_NUMBER);
    allocator.make_delete(database);
    // Covers the table of every load, including the ones replaced or emptied by a reload.
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

std::vector<std::string> names_of(const ModifiedFiles &files)
{
    std::vector<std::string> out;
    for (u32 i = 0; i < files.count; ++i)
        out.push_back(files.names[i]);
    return out;
}

// The range leaves out its start and includes its end: after 2 up to 5 reads lists 3, 4 and 5. The
// value 0xffffffff on either side means there is no change number, and nothing is read.
TEST_F(DatabaseFixture, ChangeListsAreReadInRangeSkippingMissingOnes)
{
    write("modified_files/2", test::write_change_list({"two"}));
    write("modified_files/3", test::write_change_list({"units/box.UNIT", "three"}));
    write("modified_files/5", test::write_change_list({"five"}));
    write("modified_files/6", test::write_change_list({"six"}));
    struct Case {
        u32 after, last;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {2, 5, {"units/box.UNIT", "three", "five"}}, // 4 is missing, 2 and 6 are out of range
        {3, 3, {}},                                   // after = last
        {0xffffffffu, 5, {}},                         // no change number yet
        {2, 0xffffffffu, {}},
    };
    for (const Case &c : cases) {
        ModifiedFiles files = read_modified_files(file_system, c.after, c.last, allocator);
        EXPECT_EQ(names_of(files), c.names) << c.after << ".." << c.last;
        // Freed for empty results too, so callers need no special case.
        free_modified_files(files, allocator);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);

    ModifiedFiles files = read_modified_files(file_system, 2, 3, allocator);
    Array<ResourceIdPair> ids(allocator);
    modified_resource_ids(files, ids);
    // Both names yield a pair, even "three", which has no extension.
    ASSERT_EQ(ids.size(), 2u);
    // The type id comes from the extension in lower case, so "UNIT" hashes as "unit"; the name id
    // comes from the path without the extension.
    EXPECT_EQ(ids[0].type_id, IdString64("unit").id);
    EXPECT_EQ(ids[0].name_id, IdString64("units/box").id);
    free_modified_files(files, allocator);
}

TEST_F(DatabaseFixture, DamagedChangeListKeepsTheNamesBeforeTheDamage)
{
    std::vector<u8> list = test::write_change_list({"a.lua", "b.lua"});
    list[4] = 0xff; // count 255 with two names present
    write("modified_files/1", list);
    resource_test::LogRecorder log;
    // After 0 up to 1 reads just list 1; zero is an ordinary change number here.
    ModifiedFiles files = read_modified_files(file_system, 0, 1, allocator);
    EXPECT_EQ(names_of(files), (std::vector<std::string>{"a.lua", "b.lua"}));
    free_modified_files(files, allocator);
    // Looks for a message naming the damaged list instead of counting messages, so further log
    // output does not fail the test.
    bool reported = false;
    for (const resource_test::LogRecorder::Message &m : log.messages())
        reported = reported || (m.category == "ExplodedDatabase" && m.text.find("modified_files/1") != std::string::npos);
    EXPECT_TRUE(reported);
}

} // namespace exploded_database_test
} // namespace ironfern
