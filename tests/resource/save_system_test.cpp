/*
 * Runs the save system against a temporary directory. A request made with auto_save or auto_load
 * returns a token id, the save thread does the file work, and the outcome reaches the token's
 * state when update_save_system is called on the test's thread. The fixture helpers wrap that
 * sequence of request, wait and close, while a step hook and injected file faults bring about the
 * moments and failures a plain run would not show. Both are set outside the system object, so the
 * fixture resets them, and each test destroys the system it created before the fixture's registry
 * goes away.
 */
#include "resource/save_system.h"

#include "foundation/memory.h"
#include "foundation/thread_registry.h"
#include "log_recorder.h"
#include "os/file_io.h"
#include "resource/save_file.h"
#include "resource/save_record.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "support/wait_until.h"
#include "writers/save_record_writer.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

namespace ironfern {
namespace save_system_test {

// Blocks the save thread at one step until the test lets it go, so the test sees the state in between.
struct StepGate {
    // Choose the step before installing the hook: the save thread reads this field without taking
    // the mutex.
    SaveFileStep step = SaveFileStep::OPEN_NEW;
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by the mutex. The hook sets reached and the test sets released, and
    // neither goes back to false, so a gate serves for one stop.
    bool reached = false;
    bool released = false;

    // Runs on the save thread, with user pointing at the gate, which must therefore outlive the
    // steps that can still call it. Steps other than the chosen one pass without locking.
    static bool hook(SaveFileStep step, void *user)
    {
        StepGate &gate = *static_cast<StepGate *>(user);
        if (step != gate.step)
            return true;
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.reached = true;
        gate.changed.notify_all();
        // Waiting gives up the mutex, which lets the notified test see reached and later call
        // release. The predicate also covers a release that came first: the thread then passes
        // without stopping.
        gate.changed.wait(lock, [&] { return gate.released; });
        return true;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class SaveSystemTest : public ::testing::Test {
protected:
    ~SaveSystemTest() override
    {
        // Done here rather than at the end of a test body, because a failing ASSERT returns from
        // the body early and the settings would carry over into the next test.
        set_save_file_step_hook(nullptr, nullptr);
        clear_file_faults();
    }

    SaveSystem &make_system() { return *create_save_system(m_registry, m_directory.path().c_str()); }

    // Data the save system may take: a copy of text in its allocator.
    void *save_data(SaveSystem &system, const std::string &text)
    {
        // An empty text still asks for one byte, so a zero-length allocation is not requested.
        void *data = system.allocator().allocate(text.size() ? text.size() : 1, 4).pointer;
        std::memcpy(data, text.data(), text.size());
        return data;
    }

    // Returns the token id. The data block belongs to the system from here on, so callers do not
    // free it, and the size leaves out any terminator.
    u32 save(SaveSystem &system, const char *name, const std::string &text)
    {
        return system.auto_save(name, save_data(system, text), u32(text.size()));
    }

    // Completes results on this thread until the token is done.
    TokenState &finish(SaveSystem &system, u32 id)
    {
        TokenState *state = system.find_state(id);
        EXPECT_NE(state, nullptr);
        // The update sits inside the polled condition because waiting alone would not bring
        // results over to this thread. The state found above stays usable until its token is
        // closed.
        EXPECT_TRUE(test::wait_until([&] {
            update_save_system();
            return state->done != 0;
        }));
        return *state;
    }

    // Returns null on success, otherwise the error code. The code is read before close, which ends
    // the state's life, and callers compare it afterwards, so its text must not belong to the
    // token.
    const char *run_save(SaveSystem &system, const char *name, const std::string &text)
    {
        u32 id = save(system, name, text);
        const char *error = finish(system, id).error;
        system.close(id);
        return error;
    }

    // The raw bytes of a save file's record, or "<broken>".
    std::string decoded(const std::string &file)
    {
        std::string bytes = m_directory.read(file);
        test::TestAllocator allocator;
        // Goes in as the length of the file and comes out as the length of the raw data, which is
        // why the string below is built from it only after decoding.
        u32 size = u32(bytes.size());
        DecodedSaveData data = save_data_decode(allocator, bytes.data(), size);
        if (!data.ok)
            return "<broken>";
        std::string out(reinterpret_cast<const char *>(data.raw), size);
        allocator.deallocate(data.raw);
        return out;
    }

    // Compares whole messages, whatever their level or category, over everything recorded since
    // the fixture was built.
    bool logged(const std::string &text)
    {
        for (const resource_test::LogRecorder::Message &m : m_log.messages())
            if (m.text == text)
                return true;
        return false;
    }

    test::TempDirectory m_directory;
    resource_test::LogRecorder m_log;
    // Declared before the registry that is built on it: members are destroyed in reverse order, so
    // the allocator outlives the registry.
    ProxyAllocator m_thread_allocator{"thread", *default_allocator(), 1};
    ThreadRegistry m_registry{m_thread_allocator, "main"};
};

TEST_F(SaveSystemTest, SaveThenLoadGivesTheBytesBackAndTheGlobalFollowsTheSystem)
{
    EXPECT_EQ(save_system(), nullptr);
    SaveSystem &system = make_system();
    EXPECT_EQ(save_system(), &system);
    EXPECT_TRUE(system.exists());
    EXPECT_EQ(run_save(system, "slot_1", "player at 1 2 3"), nullptr);

    u32 id = system.auto_load("slot_1");
    TokenState &state = finish(system, id);
    // An ASSERT, because the cast below is valid only for a load token.
    ASSERT_EQ(state.kind, TOKEN_KIND_LOAD);
    LoadState &load = static_cast<LoadState &>(state);
    EXPECT_EQ(load.error, nullptr);
    EXPECT_EQ(load.progress, 1.0f);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(load.data), load.size), "player at 1 2 3");
    EXPECT_TRUE(logged("Saving `slot_1`") && logged("Save done") && logged("Loading `slot_1`") && logged("Load done"));
    destroy_save_system();
    EXPECT_EQ(save_system(), nullptr);
}

TEST_F(SaveSystemTest, TokenIdsStartAtOneAndAreNeverReused)
{
    SaveSystem &system = make_system();
    // No such save exists, so the load ends with an error. That does not matter here, since a
    // failed request uses up an id like any other.
    u32 first = system.auto_load("missing");
    EXPECT_EQ(first, 1u);
    finish(system, first);
    system.close(first);
    EXPECT_EQ(system.find_state(first), nullptr);
    system.close(first); // closing again is ignored
    u32 second = system.auto_load("missing");
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(system.find_state(77), nullptr);
    destroy_save_system();
}

TEST_F(SaveSystemTest, ProgressGoesFromZeroToHalfToOneWithDone)
{
    SaveSystem &system = make_system();
    StepGate gate;
    gate.step = SaveFileStep::OPEN_NEW;
    // Installed before the request is made, since the save thread may start on it at once.
    set_save_file_step_hook(&StepGate::hook, &gate);
    u32 id = save(system, "slot", "bytes");
    TokenState *state = system.find_state(id);
    // Holds however far the save thread has got, because no update has run since the request.
    EXPECT_EQ(state->progress, 0.0f);
    EXPECT_EQ(state->done, 0);
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.reached; });
    }
    // The record is encoded and the progress message posted before the file is opened.
    update_save_system();
    EXPECT_EQ(state->progress, 0.5f);
    EXPECT_EQ(state->done, 0);
    gate.release();
    finish(system, id);
    // The token is still open, so the pointer taken at the start remains valid.
    EXPECT_EQ(state->progress, 1.0f);
    EXPECT_EQ(state->error, nullptr);
    destroy_save_system();
}

TEST_F(SaveSystemTest, ClosingALoadEarlyFreesItsDataAtCompletion)
{
    SaveSystem &system = make_system();
    EXPECT_EQ(run_save(system, "slot", std::string(5000, 'x')), nullptr);
    u32 probe = system.auto_load("slot");
    finish(system, probe);
    system.close(probe);
    // Measured after a full save and load, so memory the system keeps from running them is already
    // in the baseline.
    const u64 settled = system.allocator().total_allocated();

    StepGate gate;
    gate.step = SaveFileStep::OPEN_NEW;
    set_save_file_step_hook(&StepGate::hook, &gate);
    // Holds the save thread inside this save, so the load is still queued when its token is
    // closed. Without it the load might finish first and the early close would go untested.
    u32 blocker = save(system, "other", "y");
    u32 id = system.auto_load("slot");
    system.close(id);
    gate.release();
    finish(system, blocker);
    system.close(blocker);
    // The load runs after the save; wait until its result has come back and been dropped.
    EXPECT_TRUE(test::wait_until([&] {
        update_save_system();
        // If the closed load's 5000 bytes were kept, the total would stay above the baseline and
        // the wait would run out.
        return system.allocator().total_allocated() == settled;
    })) << "the loaded bytes of a closed token are freed";
    destroy_save_system();
}

TEST_F(SaveSystemTest, DestroyingTheSystemRunsQueuedRequestsFirst)
{
    SaveSystem &system = make_system();
    save(system, "a", "1");
    save(system, "b", "2");
    save(system, "c", "3");
    // No update or close comes before this, so the files checked below show that destruction
    // itself works through the queue.
    destroy_save_system();
    EXPECT_EQ(decoded("a.sav"), "1");
    EXPECT_EQ(decoded("b.sav"), "2");
    EXPECT_EQ(decoded("c.sav"), "3");
}

TEST_F(SaveSystemTest, NamesOutsideTheAllowedCharactersAreRefused)
{
    struct Case {
        const char *name;
        bool valid;
    };
    const Case cases[] = {
        {"", true},              // the empty name saves as ".sav"
        {"slot_1-b", true},      // every allowed kind of character
        {"Slot", false},         // capitals
        {"slot.sav", false},     // a dot
        {"a/b", false},          // a separator
        {"../escape", false},    // leaving the directory
        {"/etc/passwd", false},  // an absolute path
        {"a\\b", false},         // a backslash
        {"sl ot", false},        // a space
    };
    SaveSystem &system = make_system();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The check is tested directly and then through both kinds of request, so a request path
        // that skips it is noticed. A refused name still gets a token, which finishes with the
        // error.
        EXPECT_EQ(is_valid_save_name(c.name), c.valid);
        const char *save_error = run_save(system, c.name, "data");
        u32 id = system.auto_load(c.name);
        const char *load_error = finish(system, id).error;
        system.close(id);
        if (c.valid) {
            EXPECT_EQ(save_error, nullptr);
            EXPECT_EQ(load_error, nullptr);
            EXPECT_EQ(decoded(std::string(c.name) + ".sav"), "data");
        } else {
            EXPECT_STREQ(save_error, "IRONFERN_SAVEDATA_INVALID_FILENAME");
            EXPECT_STREQ(load_error, "IRONFERN_SAVEDATA_INVALID_FILENAME");
            EXPECT_TRUE(logged(std::string("Invalid filename `") + c.name + "`"));
        }
    }
    destroy_save_system();
    EXPECT_TRUE(m_directory.exists(".sav"));
    // Joined with the extension, this name would have landed beside the temporary directory
    // instead of in it.
    EXPECT_FALSE(m_directory.exists("../escape.sav"));
}

TEST_F(SaveSystemTest, LoadErrorsNameTheirCause)
{
    test::TempDirectory &d = m_directory;
    // Eleven and twelve bytes lie on either side of the header size: the first is refused for its
    // length, the second is long enough to be decoded and fails there.
    d.write("eleven.sav", std::string(11, '\0'));
    d.write("twelve.sav", std::string(12, '\0'));
    std::vector<u8> damaged = test::write_save_record("abcdef", 6);
    // Flips one bit of the last byte, so the length stays right and only the checksum can tell.
    damaged.back() ^= 1;
    d.write("damaged.sav", std::string(damaged.begin(), damaged.end()));
    d.make_directory("folder.sav"); // exists but cannot be opened as a file

    struct Case {
        const char *name;
        const char *code;
        const char *codec_message; // what the record check reports, or null when it is never reached
        LogLevel level;            // of the Save line naming the cause: a game's first load finds no save, normally
    };
    const Case cases[] = {
        {"absent", "IRONFERN_SAVEDATA_ERROR_MISSING", nullptr, LogLevel::Info},
        {"eleven", "IRONFERN_SAVEDATA_BROKEN", nullptr, LogLevel::Error}, // below the header size: not decoded
        {"twelve", "IRONFERN_SAVEDATA_BROKEN", "CRC error on loaded file", LogLevel::Error}, // reaches the checks
        {"damaged", "IRONFERN_SAVEDATA_BROKEN", "CRC error on loaded file", LogLevel::Error},
        {"folder", "IRONFERN_SAVEDATA_IO_ERROR", nullptr, LogLevel::Error},
    };
    SaveSystem &system = make_system();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder keeps the messages of earlier cases. Starting from this index stops the CRC
        // line of "twelve" from satisfying the check for "damaged".
        size_t before = m_log.messages().size();
        u32 id = system.auto_load(c.name);
        TokenState &state = finish(system, id);
        EXPECT_STREQ(state.error, c.code);
        EXPECT_EQ(static_cast<LoadState &>(state).data, nullptr);
        bool codec_reported = false, error_logged = false, any_error = false;
        std::vector<resource_test::LogRecorder::Message> messages = m_log.messages();
        for (size_t i = before; i < messages.size(); ++i) {
            codec_reported |= c.codec_message && messages[i].text == c.codec_message;
            // Leaves out the line announcing the request, which would otherwise count as naming
            // the cause when the expected level is Info.
            error_logged |= messages[i].level == c.level && messages[i].category == "Save" &&
                            messages[i].text != std::string("Loading `") + c.name + "`";
            any_error |= messages[i].level == LogLevel::Error;
        }
        EXPECT_TRUE(error_logged);
        // Works both ways: a missing save must log no error at all, and the other causes must log
        // one.
        EXPECT_EQ(any_error, c.level == LogLevel::Error);
        if (c.codec_message) {
            EXPECT_TRUE(codec_reported);
        }
        system.close(id);
    }
    destroy_save_system();
}

TEST_F(SaveSystemTest, FirstSaveMakesOnlyTheSaveAndTheSecondKeepsThePreviousAsOld)
{
    SaveSystem &system = make_system();
    EXPECT_EQ(run_save(system, "slot", "first"), nullptr);
    EXPECT_EQ(decoded("slot.sav"), "first");
    // There was no earlier save to set aside, so no backup appears.
    EXPECT_FALSE(m_directory.exists("slot.old"));
    EXPECT_FALSE(m_directory.exists("slot.new"));

    EXPECT_EQ(run_save(system, "slot", "second"), nullptr);
    EXPECT_EQ(decoded("slot.sav"), "second");
    EXPECT_EQ(decoded("slot.old"), "first");
    EXPECT_FALSE(m_directory.exists("slot.new"));

    // A third save is needed because only now does a backup already exist when the previous save
    // is moved to that name. One generation is kept, so "first" is gone.
    EXPECT_EQ(run_save(system, "slot", "third"), nullptr);
    EXPECT_EQ(decoded("slot.sav"), "third");
    EXPECT_EQ(decoded("slot.old"), "second") << "the old backup is replaced";
    destroy_save_system();
}

TEST_F(SaveSystemTest, AFailedWriteIsAnIoErrorAndLeavesThePreviousSave)
{
    SaveSystem &system = make_system();
    EXPECT_EQ(run_save(system, "slot", "kept"), nullptr);
    // Raw bytes rather than decoded text, so even a rewrite with the same content would show if
    // its bytes differed.
    const std::string before = m_directory.read("slot.sav");

    // The disk fills after 5 bytes of the new file.
    FileFaults faults;
    faults.write_error = ENOSPC;
    // Fewer bytes than the twelve-byte header, so the write fails partway however small the
    // payload is encoded.
    faults.write_budget = 5;
    set_file_faults(faults);
    EXPECT_STREQ(run_save(system, "slot", std::string(3000, 'n')), "IRONFERN_SAVEDATA_IO_ERROR");
    clear_file_faults();

    EXPECT_EQ(m_directory.read("slot.sav"), before);
    EXPECT_FALSE(m_directory.exists("slot.new")) << "the partial file is removed";
    EXPECT_EQ(run_save(system, "slot", "after"), nullptr) << "the next request runs normally";
    EXPECT_EQ(decoded("slot.sav"), "after");
    destroy_save_system();
}

TEST_F(SaveSystemTest, ANewFileThatCannotBeOpenedIsAnIoError)
{
    SaveSystem &system = make_system();
    // A directory of that name stops the file from being opened for writing, so the failure comes
    // before any save exists.
    m_directory.make_directory("slot.new");
    EXPECT_STREQ(run_save(system, "slot", "x"), "IRONFERN_SAVEDATA_IO_ERROR");
    EXPECT_FALSE(m_directory.exists("slot.sav"));
    destroy_save_system();
}

TEST_F(SaveSystemTest, CreatingTheSystemMakesMissingDirectories)
{
    std::string nested = m_directory / "a/b/saves";
    // Bypasses make_system, which would pass the fixture's existing directory; here none of the
    // three levels exists yet.
    SaveSystem &system = *create_save_system(m_registry, nested.c_str());
    EXPECT_TRUE(logged("Save dir: `" + nested + "`"));
    EXPECT_EQ(run_save(system, "slot", "deep"), nullptr);
    destroy_save_system();
    EXPECT_TRUE(m_directory.exists("a/b/saves/slot.sav"));
}

} // namespace save_system_test
} // namespace ironfern
