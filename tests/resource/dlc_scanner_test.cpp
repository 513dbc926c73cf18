/*
 * Drives the DLC scan from outside: descriptor files go into a temporary directory, the scan runs
 * on its own thread over a disk file system with a gate in it, and the entries are copied out and
 * compared. Closing the gate before a scan starts holds that scan at its look for the "dlc"
 * directory, so its in-progress state can be examined without relying on timing. The DLC list is
 * process-wide, so a test creates it after preparing its files and the fixture destroys it while
 * the registry and file system still exist.
 */
#include "resource/dlc_scanner.h"

#include "foundation/memory.h"
#include "foundation/thread_registry.h"
#include "log_recorder.h"
#include "resource/disk_file_system.h"
#include "writers/bundle_writer.h"
#include "support/temp_directory.h"
#include "support/wait_until.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ironfern {
namespace dlc_scanner_test {

// The disk file system, except that the scan's look for "dlc" can be held until the test lets it go.
class GatedFileSystem : public DiskFileSystem {
public:
    using DiskFileSystem::DiskFileSystem;

    bool exists(const char *name) override
    {
        if (std::string(name) == "dlc") {
            // Counted before the wait, so a look is recorded even while the gate holds it.
            ++dlc_checks;
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            // One condition variable serves both directions, the scan's arrival and the gate's
            // opening; the predicates tell the two apart.
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_open; });
        }
        // The lock ended with the block above, so the disk is queried without holding the mutex.
        return DiskFileSystem::exists(name);
    }
    InputStreamOrError open_input(const char *name, Allocator &allocator, bool read_ahead) override
    {
        ++opens;
        return DiskFileSystem::open_input(name, allocator, read_ahead);
    }

    // Called before start_scan, while nothing else uses m_open, as it does not take the mutex.
    void close_gate() { m_open = false; }
    bool wait_entered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Gives false at the time limit instead of hanging the test. m_entered is not reset, so
        // this only detects the first arrival.
        return m_changed.wait_for(lock, test::WAIT_UNTIL_LIMIT, [&] { return m_entered; });
    }
    void open_gate()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    std::atomic<int> dlc_checks{0};
    std::atomic<int> opens{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    // Starts open, so tests that ignore the gate are not held.
    bool m_open = true;
};

struct DlcFixture : ::testing::Test {
    // Declaration order matters: file_system takes its path from directory and registry its memory
    // from thread_allocator, so each is built after what it uses and destroyed before it.
    test::TempDirectory directory;
    GatedFileSystem file_system{directory.path().c_str()};
    ProxyAllocator thread_allocator{"test_threads", *default_allocator(), 1};
    ThreadRegistry registry{thread_allocator, "main"};
    ProxyAllocator result_allocator{"test_result", *default_allocator(), 1};

    ~DlcFixture() override
    {
        // Must come before the destruction, which waits for a running scan: a test that stopped
        // early with the gate closed would otherwise hang here.
        file_system.open_gate();
        destroy_dlc_list();
    }

    // skip, then the two length-prefixed texts, then extra bytes the scanner must ignore.
    void write_descriptor(const std::string &file, const std::string &name, const std::string &package,
                          const std::string &extra = "")
    {
        std::vector<u8> bytes;
        // A name "one" with package "p1" gives 4 + (4 + 3) + (4 + 2) = 17 bytes. The first word is
        // nonzero, so taking it for a length would show.
        test::append_u32(bytes, 0xdeadbeef);
        test::append_u32(bytes, u32(name.size()));
        bytes.insert(bytes.end(), name.begin(), name.end());
        test::append_u32(bytes, u32(package.size()));
        bytes.insert(bytes.end(), package.begin(), package.end());
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        ASSERT_TRUE(test::write_whole_file(directory / ("dlc/" + file), bytes));
    }

    // {name, package} of every entry after a whole scan.
    std::vector<std::pair<std::string, std::string>> scan()
    {
        DlcList &list = *dlc_list();
        list.start_scan();
        // start_scan returns before the scan ends, so completion is polled for.
        EXPECT_TRUE(test::wait_until([&] { return list.is_done(); }));
        return result();
    }
    std::vector<std::pair<std::string, std::string>> result()
    {
        Array<DlcEntry> entries(result_allocator);
        dlc_list()->copy_result(entries);
        std::vector<std::pair<std::string, std::string>> out;
        // The name is copied by length to keep zero bytes inside it; the package is copied only up
        // to its first zero.
        for (const DlcEntry &entry : entries)
            out.push_back({std::string(entry.name.c_str(), entry.name.length()), entry.package.c_str()});
        return out;
    }
};

TEST_F(DlcFixture, AcceptsSixteenHexDigitsOfEitherCaseOnly)
{
    struct Case {
        const char *name;
        bool accepted;
    };
    // Accepted names stand in byte order, because expected is filled in table order and compared
    // with the sorted listing. Keep new accepted rows in that order.
    const Case cases[] = {
        {"0123456789ABCDEF", true},   // capitals
        {"0123456789aBcDeF", true},   // mixed case
        {"0123456789abcdef", true},   // lower case
        {"0123456789abcde", false},   // 15 characters
        {"0123456789abcdef0", false}, // 17 characters
        {"0123456789abcdeg", false},  // a letter past f
        {"", false},                  // nothing
    };
    create_dlc_list(registry, file_system);
    std::vector<std::pair<std::string, std::string>> expected;
    for (const Case &c : cases) {
        EXPECT_EQ(is_dlc_name(c.name), c.accepted) << c.name;
        // An empty name cannot be a file in the directory, so only the predicate is checked for
        // it.
        if (*c.name == 0)
            continue;
        write_descriptor(c.name, c.name, std::string("pkg_") + c.name);
        if (c.accepted)
            expected.push_back({c.name, std::string("pkg_") + c.name});
    }
    // Listings come sorted by bytes: capitals first.
    EXPECT_EQ(scan(), expected);
}

TEST_F(DlcFixture, ReadsTextsOfAnyLengthAndIgnoresTrailingBytes)
{
    write_descriptor("00000000000000aa", "", "dlc_package", "trailing bytes");
    // The explicit length 3 keeps the zero byte and the "b" after it; the literal alone would end
    // at "a".
    write_descriptor("00000000000000bb", std::string("a\0b", 3), "");
    create_dlc_list(registry, file_system);
    std::vector<std::pair<std::string, std::string>> expected = {{"", "dlc_package"}, {std::string("a\0b", 3), ""}};
    EXPECT_EQ(scan(), expected);
}

TEST_F(DlcFixture, SkipsDirectoriesAndDescriptorsShorterThanTheirLengths)
{
    resource_test::LogRecorder log;
    // The name is a valid one, so only its being a directory can exclude it.
    directory.make_directory("dlc/00000000000000d1");
    write_descriptor("00000000000000e1", "good", "pack");
    // Three bytes do not even fill the first four-byte word.
    ASSERT_TRUE(test::write_whole_file(directory / "dlc/00000000000000e2", {1, 2, 3}));
    // The name's length says 100 bytes follow; there are 4.
    std::vector<u8> lying;
    test::append_u32(lying, 0);
    test::append_u32(lying, 100);
    test::append_u32(lying, 0x41414141);
    ASSERT_TRUE(test::write_whole_file(directory / "dlc/00000000000000e3", lying));
    create_dlc_list(registry, file_system);

    std::vector<std::pair<std::string, std::string>> expected = {{"good", "pack"}};
    EXPECT_EQ(scan(), expected);
    std::vector<std::string> warned;
    for (const resource_test::LogRecorder::Message &m : log.messages())
        if (m.category == "DLC" && m.level == LogLevel::Warning)
            warned.push_back(m.text);
    // Exactly two also shows that the directory was passed over without a warning.
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_NE(warned[0].find("dlc/00000000000000e2"), std::string::npos);
    EXPECT_NE(warned[1].find("dlc/00000000000000e3"), std::string::npos);
}

TEST_F(DlcFixture, WithoutADlcDirectoryTheScanFindsNothing)
{
    create_dlc_list(registry, file_system);
    EXPECT_TRUE(dlc_list()->is_done()) << "no scan has run yet";
    // The temporary directory is empty here; the scan must still reach its done state, or scan()
    // would report a timeout.
    EXPECT_TRUE(scan().empty());
}

TEST_F(DlcFixture, ASecondStartDuringAScanIsIgnored)
{
    write_descriptor("0000000000000001", "one", "p1");
    DlcList &list = *create_dlc_list(registry, file_system);
    file_system.close_gate();
    list.start_scan();
    // From here the scan is known to be in progress, which the next checks depend on.
    ASSERT_TRUE(file_system.wait_entered());
    EXPECT_FALSE(list.is_done());
    EXPECT_TRUE(result().empty()) << "the result of a scan that has not read anything yet";
    list.start_scan();
    file_system.open_gate();
    ASSERT_TRUE(test::wait_until([&] { return list.is_done(); }));
    EXPECT_EQ(file_system.dlc_checks.load(), 1) << "one scan thread only";
    EXPECT_EQ(result().size(), 1u);
    // A start after the end scans again, from an empty result.
    list.start_scan();
    ASSERT_TRUE(test::wait_until([&] { return list.is_done(); }));
    EXPECT_EQ(file_system.dlc_checks.load(), 2);
    // Still one entry, not two: the second scan replaced the earlier result instead of adding to
    // it.
    EXPECT_EQ(result().size(), 1u);
}

TEST_F(DlcFixture, DestructionWaitsForTheRunningScan)
{
    write_descriptor("0000000000000001", "one", "p1");
    file_system.close_gate();
    create_dlc_list(registry, file_system)->start_scan();
    ASSERT_TRUE(file_system.wait_entered());
    // The gate opens once destruction has begun: a scanner that did not wait would be gone under the scan.
    std::atomic<bool> destroying{false};
    // This thread is about to block in destroy_dlc_list, so another one has to open the gate.
    std::thread releaser([&] {
        test::wait_until([&] { return destroying.load(); });
        file_system.open_gate();
    });
    destroying = true;
    destroy_dlc_list();
    EXPECT_EQ(dlc_list(), nullptr);
    EXPECT_EQ(file_system.opens.load(), 1) << "the scan ran to its end before the scanner went";
    // Joined before the flag it refers to goes out of scope.
    releaser.join();
}

} // namespace dlc_scanner_test
} // namespace ironfern
