/*
 * Checks reading of resource bundles by writing bundle files into a temporary directory and
 * opening them through the disk file system. A reader is used in a fixed order: read_index first,
 * then find_resource for records in the order they were written, since the search only moves
 * forward. Each search fills a BundleResource with either a reader over the record's data or the
 * missing flag. Damaged and absent files go through the same calls and must end in a null listing
 * or a missing resource, with a log message. Log recorders are created just before the calls whose
 * messages they should catch.
 */
#include "resource/bundle_reader.h"

#include "log_recorder.h"
#include "resource/async_file.h"
#include "resource/bundle_name.h"
#include "resource/disk_file_system.h"
#include "writers/bundle_writer.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace bundle_reader_test {

// TYPE_B has only its top bit set, and the name used with it has every bit but the top one, so a
// signed or narrowed comparison of the 64-bit values would show up in the round trip.
constexpr u64 TYPE_A = 0xa1a1a1a1a1a1a1a1ull;
constexpr u64 TYPE_B = 0x8000000000000000ull;

std::vector<u8> pattern(size_t n, u32 seed)
{
    std::string s = test::patterned_bytes(n, seed);
    return std::vector<u8>(s.begin(), s.end());
}

// The buffer takes its length from reader.size(), which is narrowed to u32 for the read, so this
// suits only data below 4 GiB.
std::vector<u8> read_all(StreamReader &reader)
{
    std::vector<u8> out(reader.size());
    reader.read_bytes(out.data(), u32(out.size()));
    return out;
}

// The order of the members matters: file_system is built from the path of directory, which
// therefore has to be declared first. Each test gets a new fixture and so its own directory, which
// is why several tests can reuse the name "b".
struct BundleFixture : ::testing::Test {
    test::TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    test::TestAllocator allocator;

    void write(const std::string &name, const std::vector<u8> &bytes)
    {
        // A failed ASSERT leaves only this helper; the test is marked as failed but goes on with
        // its next statement.
        ASSERT_TRUE(test::write_whole_file(directory / name, bytes));
    }
};

TEST_F(BundleFixture, EmptyListingIsTwelveBytesAndFindsNothing)
{
    test::BundleWriter writer;
    // The bare header is three u32 values: first, the resource count at offset 4 and the override
    // count at offset 8.
    EXPECT_EQ(writer.listing().size(), 12u);
    write("b", writer.bundle());
    BundleReader reader(file_system, "b", "");
    const PackageListing *listing = reader.read_index();
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(listing->resource_count, 0u);
    EXPECT_EQ(listing->override_count, 0u);
    // Created after read_index, so the single message expected below can only come from the
    // search.
    resource_test::LogRecorder log;
    BundleResource found(allocator);
    reader.find_resource(TYPE_A, 1, found);
    EXPECT_TRUE(found.missing);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].level, LogLevel::Warning);
    EXPECT_NE(log.messages()[0].text.find("\"b\""), std::string::npos);
}

TEST_F(BundleFixture, RoundTripsListingRecordsAndStreams)
{
    std::vector<u8> big = pattern(200000, 3); // spans several 64 KiB blocks
    std::vector<u8> small = pattern(17, 4);
    std::vector<u8> stream = pattern(300, 5);
    test::BundleWriter writer;
    // The searches below follow this order. The middle record is listed but has no data, and only
    // the last one has stream bytes, so its stream offset is 0.
    writer.first(77).resource(TYPE_A, 1, big).missing(TYPE_A, 2).resource(TYPE_B, 0x7fffffffffffffffull, small, stream);
    writer.flag_override(TYPE_A, 1, 9, 0x55);
    // A record without data is 24 bytes: type, name, has data, stream offset.
    test::BundleWriter one_missing;
    one_missing.missing(1, 2);
    // decoded() is the listing followed by the records, so the difference is the size of the one
    // record.
    EXPECT_EQ(one_missing.decoded().size() - one_missing.listing().size(), 24u);

    write("0123456789abcdef", writer.bundle());
    write("0123456789abcdef.stream", writer.stream_file());
    BundleReader reader(file_system, "0123456789abcdef", "0123456789abcdef.stream");
    const PackageListing *listing = reader.read_index();
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(listing->first, 77u);
    ASSERT_EQ(listing->resource_count, 3u);
    ASSERT_EQ(listing->override_count, 1u);
    EXPECT_EQ(u64(listing->resources()[1].type), TYPE_A);
    EXPECT_EQ(u64(listing->resources()[1].name), 2u);
    EXPECT_EQ(u64(listing->resources()[2].type), TYPE_B);
    EXPECT_EQ(u64(listing->overrides()[0].override_name), 9u);
    EXPECT_EQ(u64(listing->overrides()[0].flag), 0x55u);

    // One BundleResource serves all three searches, so each must replace the previous result:
    // missing goes from false to true and back to false.
    BundleResource found(allocator);
    reader.find_resource(TYPE_A, 1, found);
    ASSERT_FALSE(found.missing);
    EXPECT_EQ(read_all(found.reader), big);
    EXPECT_FALSE(found.reader.failed());
    // The listing does contain this entry, at index 1; it is reported missing because its record
    // carries no data.
    reader.find_resource(TYPE_A, 2, found);
    EXPECT_TRUE(found.missing);
    reader.find_resource(TYPE_B, 0x7fffffffffffffffull, found);
    ASSERT_FALSE(found.missing);
    EXPECT_EQ(read_all(found.reader), small);
    EXPECT_EQ(found.stream_offset, 0u);
    EXPECT_EQ(found.stream_size, 300u);

    test::TestAllocator file_allocator;
    // Asks for bytes 100 to 149 of the stream file, independent of any record.
    AsyncFile *file = reader.open_stream_range(100, 50, file_allocator);
    ASSERT_NE(file, nullptr);
    StreamReader range(allocator);
    file->take_stream(range);
    EXPECT_EQ(read_all(range), std::vector<u8>(stream.begin() + 100, stream.begin() + 150));
    // The reader lets go of the stream before the file that supplied it is deleted. In the same
    // way found.reader is emptied before the bundle is closed.
    range.reset(SharedRef<InputStream>(), 0, 0);
    file_allocator.make_delete(file);
    found.reader.reset(SharedRef<InputStream>(), 0, 0);
    reader.close();
    // Closing drops the index, so listing must not be used from here on.
    EXPECT_EQ(reader.index(), nullptr);
}

TEST_F(BundleFixture, PartlyReadLoadIsFollowedByTheRightRecord)
{
    // Longer than a 64 KiB block: reading stops after 50,000 bytes, so the search for the second
    // record must skip the rest of this one across a block edge.
    std::vector<u8> first = pattern(100000, 6);
    std::vector<u8> second = pattern(1000, 7);
    test::BundleWriter writer;
    writer.resource(TYPE_A, 1, first).resource(TYPE_A, 2, second);
    write("b", writer.bundle());
    BundleReader reader(file_system, "b", "b.stream");
    ASSERT_NE(reader.read_index(), nullptr);
    BundleResource found(allocator);
    reader.find_resource(TYPE_A, 1, found);
    ASSERT_FALSE(found.missing);
    std::vector<u8> half(first.size() / 2);
    found.reader.read_bytes(half.data(), u32(half.size()));
    EXPECT_EQ(half, std::vector<u8>(first.begin(), first.begin() + half.size()));
    // A separate result object, so the half-read reader in found is still alive while the next
    // search moves the bundle on.
    BundleResource next(allocator);
    reader.find_resource(TYPE_A, 2, next);
    ASSERT_FALSE(next.missing);
    EXPECT_EQ(read_all(next.reader), second);
}

TEST(BundleName, NamesBundlesPatchesAndStreams)
{
    struct Case {
        u64 id;
        i32 patch; // -1: the base bundle
        const char *name;
    };
    const Case cases[] = {
        {0x0123456789abcdefull, -1, "0123456789abcdef"}, // leading zero kept
        {0xffffffffffffffffull, 0, "ffffffffffffffff.patch_0"},
        {0xabcull, 1, "0000000000000abc.patch_1"},
        {0xabcull, 10, "0000000000000abc.patch_10"}, // two digits
    };
    for (const Case &c : cases) {
        char name[BUNDLE_NAME_CAPACITY];
        // The -1 exists only in this table; it selects the function and never reaches the
        // conversion to u32.
        if (c.patch < 0)
            bundle_name(c.id, name);
        else
            bundle_patch_name(c.id, u32(c.patch), name);
        EXPECT_STREQ(name, c.name);
        char stream[BUNDLE_NAME_CAPACITY];
        // The suffix goes after the patch suffix. The longest case,
        // "0000000000000abc.patch_10.stream", has 32 characters, so the buffer needs at least 33
        // with the terminator.
        bundle_stream_name(name, stream);
        EXPECT_EQ(std::string(stream), std::string(c.name) + ".stream");
    }
}

// Hostile bundles: every one gives an error (read_index null) or a missing resource, never a crash.
std::vector<u8> with_u32(std::vector<u8> bytes, size_t offset, u32 value)
{
    // bytes is a copy, so decoded and good stay intact for the next case. The four bytes at offset
    // must lie inside it, because the vector is not grown.
    std::memcpy(bytes.data() + offset, &value, 4);
    return bytes;
}

TEST_F(BundleFixture, HostileBundlesFailCleanly)
{
    test::BundleWriter writer;
    writer.resource(TYPE_A, 1, pattern(40, 8)).resource(TYPE_A, 2, pattern(40, 9));
    std::vector<u8> decoded = writer.decoded();
    std::vector<u8> good = writer.bundle();
    // The first record starts right after the listing: 12 + 2 * 16 = 44 bytes. Its data size
    // follows the 24-byte head, at record0 + 24.
    const size_t record0 = writer.listing().size();
    struct Case {
        const char *what;
        std::vector<u8> file;
        bool index_fails;
    };
    // The first four cases change the decoded bytes and compress them again, so the damage gets
    // past decompression to the parsing of the listing and records. The last four damage the
    // finished file.
    std::vector<Case> cases = {
        {"huge resource count", test::BundleWriter::write_bundle_file(with_u32(decoded, 4, 0xffffffffu)), true},
        {"huge override count", test::BundleWriter::write_bundle_file(with_u32(decoded, 8, 0xffffffffu)), true},
        // 12 + n * 16 wraps to 12 in 32 bits.
        {"count that wraps 32 bits", test::BundleWriter::write_bundle_file(with_u32(decoded, 4, 0x10000000u)), true},
        {"record larger than the stream",
         test::BundleWriter::write_bundle_file(with_u32(decoded, record0 + 24, 0x7fffffffu)), false},
        {"truncated file", std::vector<u8>(good.begin(), good.end() - 10), true},
        {"file of 3 bytes", std::vector<u8>(good.begin(), good.begin() + 3), true},
        {"corrupt block", with_u32(good, 16, 0x12345678u), true},
        {"total larger than the blocks", with_u32(good, 8, 0x0fffffffu), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write("hostile", c.file);
        resource_test::LogRecorder log;
        BundleReader reader(file_system, "hostile", "");
        const PackageListing *listing = reader.read_index();
        if (c.index_fails) {
            EXPECT_EQ(listing, nullptr);
        } else {
            ASSERT_NE(listing, nullptr);
            BundleResource found(allocator);
            // This result is not checked. The first record claims 0x7fffffff bytes, so the second
            // cannot be reached behind it, and that search must answer missing.
            reader.find_resource(TYPE_A, 1, found);
            reader.find_resource(TYPE_A, 2, found);
            EXPECT_TRUE(found.missing);
        }
        // One message of category "Bundle" that names the file is enough; lower layers may log
        // others beside it.
        bool named = false;
        for (const resource_test::LogRecorder::Message &m : log.messages())
            named = named || (m.category == "Bundle" && m.text.find("hostile") != std::string::npos);
        EXPECT_TRUE(named);
    }
}

TEST_F(BundleFixture, SearchesPastTheEndOrBackwardsAnswerMissing)
{
    test::BundleWriter writer;
    writer.resource(TYPE_A, 1, pattern(10, 1)).resource(TYPE_A, 2, pattern(10, 2));
    write("b", writer.bundle());
    BundleReader reader(file_system, "b", "");
    ASSERT_NE(reader.read_index(), nullptr);
    BundleResource found(allocator);
    resource_test::LogRecorder log;
    // Skips the first record without its ever being asked for, and must not log anything: the two
    // messages counted at the end belong to the two failed searches.
    reader.find_resource(TYPE_A, 2, found);
    EXPECT_FALSE(found.missing);
    reader.find_resource(TYPE_A, 1, found); // behind the position
    EXPECT_TRUE(found.missing);
    reader.find_resource(TYPE_B, 5, found); // never listed
    EXPECT_TRUE(found.missing);
    EXPECT_EQ(log.messages().size(), 2u);
}

TEST_F(BundleFixture, MissingBundleIsAnError)
{
    resource_test::LogRecorder log;
    BundleReader reader(file_system, "nothing", "");
    EXPECT_EQ(reader.read_index(), nullptr);
    BundleResource found(allocator);
    // Searching after a failed read_index is allowed and answers missing.
    reader.find_resource(TYPE_A, 1, found);
    EXPECT_TRUE(found.missing);
    ASSERT_FALSE(log.messages().empty());
    // The first message must be the error about the bundle itself. The search may add its own
    // after it, so the number of messages is left open.
    EXPECT_EQ(log.messages()[0].level, LogLevel::Error);
    EXPECT_NE(log.messages()[0].text.find("nothing"), std::string::npos);
}

} // namespace bundle_reader_test
} // namespace ironfern
