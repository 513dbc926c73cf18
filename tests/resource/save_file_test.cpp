#include "resource/save_file.h"

#include "os/file_io.h"
#include "resource/save_record.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "writers/save_record_writer.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ironfern {
namespace save_file_test {

std::string record_of(const std::string &raw)
{
    std::vector<u8> record = test::write_save_record(raw.data(), raw.size());
    return std::string(record.begin(), record.end());
}

// The raw bytes of a save file, or "<broken>" when it is missing, truncated or damaged.
std::string read_save(const test::TempDirectory &directory, const std::string &file)
{
    if (!directory.exists(file))
        return "<missing>";
    std::string bytes = directory.read(file);
    test::TestAllocator allocator;
    u32 size = u32(bytes.size());
    DecodedSaveData data = save_data_decode(allocator, bytes.data(), size);
    if (!data.ok)
        return "<broken>";
    std::string out(reinterpret_cast<const char *>(data.raw), size);
    allocator.deallocate(data.raw);
    return out;
}

struct StopAt {
    SaveFileStep step;
    static bool hook(SaveFileStep step, void *user) { return step != static_cast<StopAt *>(user)->step; }
};

class SaveFileTest : public ::testing::Test {
protected:
    ~SaveFileTest() override { set_save_file_step_hook(nullptr, nullptr); }

    bool write(const std::string &name, const std::string &raw)
    {
        std::string record = record_of(raw);
        return write_save_file(m_allocator, m_current->path().c_str(), name.c_str(), record.data(),
                               u32(record.size()));
    }

    test::TempDirectory m_directory;
    // The directory write() saves into.
    test::TempDirectory *m_current = &m_directory;
    test::TestAllocator m_allocator;
};

// A save stopped after any one of its file operations, as by a crash, leaves a complete save: the previous one or
// the new one, never a truncated file; and the next save starts cleanly from whatever was left.
TEST_F(SaveFileTest, StoppingAfterEveryFileOperationAlwaysLeavesAReadableSave)
{
    for (u32 s = 0; s < u32(SaveFileStep::COUNT); ++s) {
        SCOPED_TRACE(s);
        for (bool with_old : {false, true}) {
            test::TempDirectory directory;
            m_current = &directory;
            ASSERT_TRUE(write("slot", "previous"));
            if (with_old) {
                ASSERT_TRUE(write("slot", "previous"));
            }

            StopAt stop{SaveFileStep(s)};
            set_save_file_step_hook(&StopAt::hook, &stop);
            EXPECT_FALSE(write("slot", std::string(100000, 'n')));
            set_save_file_step_hook(nullptr, nullptr);

            std::string left = read_save(*m_current, "slot.sav");
            EXPECT_TRUE(left == "previous" || left == std::string(100000, 'n')) << left.substr(0, 20);
            if (s >= u32(SaveFileStep::REPLACE_SAVE)) {
                EXPECT_EQ(read_save(*m_current, "slot.old"), "previous");
            }

            ASSERT_TRUE(write("slot", "next"));
            EXPECT_EQ(read_save(*m_current, "slot.sav"), "next");
            EXPECT_EQ(read_save(*m_current, "slot.old"), left);
            EXPECT_FALSE(m_current->exists("slot.new"));
            m_current = &m_directory;
        }
    }
}

TEST_F(SaveFileTest, AFailedRotationLeavesTheSaveAndRemovesTheNewFile)
{
    ASSERT_TRUE(write("slot", "kept"));
    // A directory in the place of the save cannot be kept as the backup.
    m_directory.make_directory("other.sav");
    EXPECT_FALSE(write("other", "lost"));
    EXPECT_FALSE(m_directory.exists("other.new"));
    EXPECT_EQ(read_save(m_directory, "slot.sav"), "kept");
}

// A child process saves in a loop and is killed at varying points: the save on disk is always complete.
TEST_F(SaveFileTest, KillingTheWriterAtRandomPointsNeverLeavesATruncatedSave)
{
    const std::string small = "small";
    const std::string large(300000, 'L');
    ASSERT_TRUE(write("slot", small));
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        int acks[2];
        ASSERT_EQ(pipe(acks), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(acks[0]);
            for (int i = 0;; ++i) {
                if (!write("slot", (i & 1) ? large : small))
                    _exit(2);
                char ack = 1;
                if (::write(acks[1], &ack, 1) != 1)
                    _exit(3);
            }
        }
        close(acks[1]);
        // Wait for a few finished saves, then kill the child wherever it is in the next one.
        for (int n = 0; n < 1 + round % 4; ++n) {
            char ack;
            ASSERT_EQ(read(acks[0], &ack, 1), 1) << "the child stopped saving";
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        close(acks[0]);
        EXPECT_TRUE(WIFSIGNALED(status));

        std::string left = read_save(m_directory, "slot.sav");
        EXPECT_TRUE(left == small || left == large) << left.substr(0, 20);
        // The backup may be between its removal and its new link, but it is never a partial file.
        std::string old = read_save(m_directory, "slot.old");
        EXPECT_TRUE(old == small || old == large || old == "<missing>") << old.substr(0, 20);
    }
}

} // namespace save_file_test
} // namespace ironfern
