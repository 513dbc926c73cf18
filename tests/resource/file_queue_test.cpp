#include "resource/async_file.h"
#include "resource/disk_file_system.h"
#include "resource/file_input_stream.h"
#include "resource/file_queue.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "log_recorder.h"
#include "os/file_io.h"
#include "os/thread.h"
#include "support/temp_directory.h"
#include "support/wait_until.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ironfern {
namespace file_queue_test {

// A stream whose bytes are its file's name, counting its destructions.
class NamedStream : public MemoryInputStream {
public:
    NamedStream(const std::string &name, std::atomic<int> *destroyed)
        : MemoryInputStream(nullptr, 0), m_name(name), m_destroyed(destroyed)
    {
        m_size = m_name.size();
        m_buffer_start = m_cursor = reinterpret_cast<const u8 *>(m_name.data());
        m_valid = u32(m_size);
    }
    ~NamedStream() override { ++*m_destroyed; }

private:
    std::string m_name;
    std::atomic<int> *m_destroyed;
};

// A file system whose files hold their own names ("missing..." fails to open). It records every open with the
// allocator and read-ahead flag it was given, and can hold the worker inside an open until the test lets it go.
class ScriptedFileSystem : public FileSystem {
public:
    void list(const char *, Array<DynamicString> &) override {}
    bool exists(const char *) override { return true; }
    U64OrError last_modified_time(const char *) override { return {0, nullptr}; }
    BoolOrError is_directory(const char *) override { return {false, nullptr}; }
    U64OrError size(const char *name) override { return {std::strlen(name), nullptr}; }
    DynamicString full_path(const char *name, Allocator &allocator) override { return DynamicString(allocator, name); }
    bool local_path(const char *, DynamicString &) override { return false; }

    InputStreamOrError open_input(const char *name, Allocator &allocator, bool read_ahead) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_opened.push_back(name);
            m_allocators.push_back(&allocator);
            m_read_ahead.push_back(read_ahead);
            if (m_hold_next) {
                m_hold_next = false;
                m_held = true;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return !m_held; });
            }
        }
        if (std::strncmp(name, "missing", 7) == 0)
            return {{}, "no such file"};
        return {SharedRef<InputStream>::adopt(allocator.make_new<NamedStream>(name, &destroyed), allocator), nullptr};
    }

    // The next open blocks until let_go; wait_held returns once the worker is inside it.
    void hold_next()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold_next = true;
    }
    bool wait_held()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, test::WAIT_UNTIL_LIMIT, [this] { return m_held; });
    }
    void let_go()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }

    std::vector<std::string> opened()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_opened;
    }
    std::vector<Allocator *> allocators()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_allocators;
    }
    std::vector<bool> read_ahead_flags()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_read_ahead;
    }

    std::atomic<int> destroyed{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold_next = false;
    bool m_held = false;
    std::vector<std::string> m_opened;
    std::vector<Allocator *> m_allocators;
    std::vector<bool> m_read_ahead;
};

// A thread registry with the test's thread as "main" and the process-wide file queue over it, plus a temporary
// directory with a disk file system over it.
struct FileQueueFixture : ::testing::Test {
    FileQueueFixture() { queue = create_file_queue(*default_allocator(), registry); }
    ~FileQueueFixture() override
    {
        scripted.let_go(); // a failed test must not leave the worker held
        destroy_file_queue(*default_allocator());
    }

    FileRecord open_record(const std::string &name)
    {
        OpenedFile opened = open_file((dir / name).c_str(), FileOpenMode::READ);
        EXPECT_NE(opened.descriptor, NO_FILE_DESCRIPTOR);
        FileStatus status;
        descriptor_status(opened.descriptor, status);
        return {opened.descriptor, status.size};
    }

    // Holds the worker inside an open of the scripted file system; answers that open's id.
    i32 hold_worker()
    {
        scripted.hold_next();
        i32 id = queue->submit_open(scripted, "holder");
        EXPECT_TRUE(scripted.wait_held());
        return id;
    }

    ProxyAllocator thread_allocator{"test_threads", *default_allocator(), 1};
    ThreadRegistry registry{thread_allocator, "main"};
    FileQueue *queue = nullptr;
    test::TempDirectory dir;
    DiskFileSystem disk{dir.path().c_str()};
    ScriptedFileSystem scripted;
};

std::string bytes_of(const void *data, size_t n)
{
    return std::string(static_cast<const char *>(data), n);
}

TEST_F(FileQueueFixture, TheWorkerIsTheNamedFileQueueThreadAndCompletingCopiesTheBytes)
{
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(file_queue(), queue);
    EXPECT_STREQ(registry.thread_name(queue->worker_thread()), "file_queue");

    const std::string content = test::patterned_bytes(5000);
    dir.write("f", content);
    FileRecord file = open_record("f");
    std::string destination(1000, '\x55');
    for (bool poll : {false, true}) {
        destination.assign(1000, '\x55');
        // Counted before the submission: the worker may carry the read out before the next line runs.
        const u32 before = queue->carried_out();
        i32 id = queue->read_async(file, 2000, destination.data(), 1000);
        ASSERT_TRUE(test::wait_until([&] { return queue->carried_out() > before; }));
        // Carried out, not completed: the bytes wait in the request's own buffer.
        EXPECT_EQ(destination, std::string(1000, '\x55'));
        u32 moved = 0;
        if (poll)
            EXPECT_TRUE(queue->is_done(id, &moved));
        else
            moved = queue->wait(id);
        EXPECT_EQ(moved, 1000u);
        EXPECT_EQ(destination, content.substr(2000, 1000));
        EXPECT_TRUE(queue->is_done(id)); // done stays done until released
        queue->release(id);
    }
    // A read past the end moves what is there and reports it; the rest of the destination is left alone.
    destination.assign(1000, '\x55');
    i32 id = queue->read_async(file, 4600, destination.data(), 1000);
    EXPECT_EQ(queue->wait(id), 400u);
    EXPECT_EQ(destination, content.substr(4600) + std::string(600, '\x55'));
    queue->release(id);
    close_file_async(file);
}

TEST_F(FileQueueFixture, AReadReleasedBeforeCompletionNeverWritesAndIsReapedAtTheNextCompletion)
{
    dir.write("f", test::patterned_bytes(1 << 22));
    FileRecord file = open_record("f");
    const i32 holder = hold_worker();

    std::string destination(1 << 22, '\x55');
    const i32 dropped = queue->read_async(file, 0, destination.data(), 1 << 22);
    queue->release(dropped);
    queue->release(dropped); // releasing twice does nothing
    EXPECT_EQ(queue->active_count(), 2u);

    const u32 before = queue->carried_out();
    scripted.let_go();
    ASSERT_TRUE(test::wait_until([&] { return queue->carried_out() >= before + 2; }));
    // Carried out but cancelled: its private 4 MiB is still held, and nothing reached the destination.
    EXPECT_EQ(queue->active_count(), 2u);
    const u64 bytes_before_reap = queue->allocator().bytes_in_use();

    u8 small[16];
    EXPECT_EQ(read_sync(file, 0, small, sizeof(small)), 16u); // its completion reaps the cancelled read
    EXPECT_EQ(queue->active_count(), 1u);                       // the holder's open, still unreleased
    EXPECT_LT(queue->allocator().bytes_in_use() + (1 << 21), bytes_before_reap); // the private buffer is back
    EXPECT_EQ(destination, std::string(1 << 22, '\x55'));

    queue->release(dropped); // long gone: nothing happens
    EXPECT_TRUE(queue->is_done(dropped));
    EXPECT_EQ(queue->wait(dropped), 0u);
    EXPECT_FALSE(queue->take_result(dropped));
    queue->release(holder); // done? no: never waited for, so it is cancelled and reaped later
    read_sync(file, 0, small, sizeof(small));
    EXPECT_EQ(queue->active_count(), 0u);
    EXPECT_EQ(scripted.destroyed.load(), 1); // the holder's untaken stream went with it
    close_file_async(file);
}

// wait_and_release ends a request whichever way it got done: the record is gone afterwards, the bytes are in place,
// and an open's untaken stream is destroyed with it, as release would.
TEST_F(FileQueueFixture, WaitAndReleaseLeavesNothingBehindHoweverTheRequestWasCarriedOut)
{
    const std::string content = test::patterned_bytes(5000);
    dir.write("f", content);
    FileRecord file = open_record("f");
    enum class Way {
        DONE_BEFORE,               // completed by polling first
        WAITED_AT_ONCE,            // usually claimed by this thread, else carried out by the worker
        CARRIED_OUT_BY_THE_WORKER, // queued behind a held open, so it cannot be claimed
    };
    const Way ways[] = {Way::DONE_BEFORE, Way::WAITED_AT_ONCE, Way::CARRIED_OUT_BY_THE_WORKER};
    for (Way way : ways) {
        SCOPED_TRACE(int(way));
        std::string got(1000, '\x55');
        i32 holder = -1;
        if (way == Way::CARRIED_OUT_BY_THE_WORKER)
            holder = hold_worker();
        const i32 id = queue->read_async_in_place(file, 1500, got.data(), 1000);
        if (way == Way::DONE_BEFORE) {
            ASSERT_TRUE(test::wait_until([&] { return queue->is_done(id); }));
        }
        u32 moved = 0;
        if (way == Way::CARRIED_OUT_BY_THE_WORKER) {
            std::thread waiter([&] { moved = queue->wait_and_release(id); });
            scripted.let_go();
            waiter.join();
            queue->release(holder);
        } else {
            moved = queue->wait_and_release(id);
        }
        EXPECT_EQ(moved, 1000u);
        EXPECT_EQ(got, content.substr(1500, 1000));
        EXPECT_TRUE(queue->is_done(id)) << "an unknown id counts as done";
        if (way != Way::CARRIED_OUT_BY_THE_WORKER) {
            EXPECT_EQ(queue->active_count(), 0u);
        }
    }
    u8 small[16];
    read_sync(file, 0, small, sizeof(small)); // reaps the holder's open, released undone
    EXPECT_EQ(queue->active_count(), 0u);

    const int destroyed = scripted.destroyed.load();
    const i32 open = queue->submit_open(scripted, "opened");
    queue->wait_and_release(open);
    EXPECT_EQ(scripted.destroyed.load(), destroyed + 1) << "the untaken stream goes with its request";
    EXPECT_EQ(queue->active_count(), 0u);
    close_file_async(file);
}

// In-place reads (a stream's read-ahead) land straight in the destination, so their releases must leave it alone
// from the moment they return: one released before the worker reaches it reads nothing at all, one released at any
// other moment may have filled the destination but never writes it afterwards.
TEST_F(FileQueueFixture, AnInPlaceReadNeverWritesItsDestinationOnceReleased)
{
    const std::string content = test::patterned_bytes(1 << 20);
    dir.write("f", content);
    FileRecord file = open_record("f");

    const i32 holder = hold_worker();
    std::string destination(1 << 20, '\x55');
    const i32 dropped = queue->read_async_in_place(file, 0, destination.data(), 1 << 20);
    queue->release(dropped);
    const u32 before = queue->carried_out();
    scripted.let_go();
    u8 small[16];
    EXPECT_EQ(read_sync(file, 0, small, sizeof(small)), 16u); // behind the dropped read, and reaps it
    EXPECT_EQ(queue->carried_out(), before + 3);                // the holder, the dropped read, this read
    EXPECT_EQ(destination, std::string(1 << 20, '\x55'));
    EXPECT_EQ(queue->active_count(), 1u);
    queue->release(holder);

    // Queued behind another read and released as soon as that one is done, the read is mostly in progress when
    // the release comes, sometimes still queued or already done, whichever the threads make of it.
    std::unique_ptr<u8[]> scratch(new u8[1 << 20]);
    for (int round = 0; round < 100; ++round) {
        std::unique_ptr<u8[]> target(new u8[1 << 20]);
        const i32 first = queue->read_async_in_place(file, 0, scratch.get(), 1 << 20);
        const i32 id = queue->read_async_in_place(file, 0, target.get(), 1 << 20);
        queue->wait(first);
        queue->release(first);
        // A varying head start for the worker, so the release meets the read at different stages.
        for (int spin = 0; spin < round % 10 * 200; ++spin)
            (void)queue->carried_out();
        queue->release(id);
        std::memset(target.get(), 0xaa, 1 << 20);
        EXPECT_EQ(read_sync(file, 0, small, sizeof(small)), 16u); // the worker is past the released read
        bool untouched = true;
        for (u32 i = 0; i < (1u << 20); ++i)
            untouched = untouched && target[i] == 0xaa;
        EXPECT_TRUE(untouched) << "round " << round;
    }
    EXPECT_EQ(queue->active_count(), 0u);

    // Waited for, it delivers what the file holds there, fewer bytes past the end.
    std::string got(1000, '\x55');
    const i32 id = queue->read_async_in_place(file, (1 << 20) - 400, got.data(), 1000);
    EXPECT_EQ(queue->wait(id), 400u);
    queue->release(id);
    EXPECT_EQ(got, content.substr((1 << 20) - 400) + std::string(600, '\x55'));
    close_file_async(file);
}

TEST_F(FileQueueFixture, OpensRunInOrderWithTheQueueAsAllocatorAndUntakenStreamsDieWithTheirRequest)
{
    const i32 first = queue->submit_open(scripted, "first");
    const i32 second = queue->submit_open(scripted, "second");
    const i32 failing = queue->submit_open(scripted, "missing_third");

    queue->wait(failing); // in order: the two before it are carried out too
    EXPECT_EQ(scripted.opened(), (std::vector<std::string>{"first", "second", "missing_third"}));
    for (Allocator *allocator : scripted.allocators())
        EXPECT_EQ(allocator, &queue->allocator());
    for (bool ahead : scripted.read_ahead_flags())
        EXPECT_TRUE(ahead);
    EXPECT_FALSE(queue->take_result(failing));
    queue->release(failing);

    queue->wait(second);
    SharedRef<InputStream> stream = queue->take_result(second);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream.allocator(), &queue->allocator());
    EXPECT_EQ(bytes_of(stream->cursor(), stream->available()), "second");
    EXPECT_FALSE(queue->take_result(second)); // taken once only
    queue->release(second);
    EXPECT_EQ(scripted.destroyed.load(), 0); // the taken stream lives on in its reference

    EXPECT_TRUE(queue->is_done(first));
    queue->release(first); // done and never taken: the stream goes with the request
    EXPECT_EQ(scripted.destroyed.load(), 1);
    EXPECT_EQ(bytes_of(stream->cursor(), stream->available()), "second");
    stream.reset();
    EXPECT_EQ(scripted.destroyed.load(), 2);
    EXPECT_EQ(queue->active_count(), 0u);
}

TEST_F(FileQueueFixture, AnOverLongPathIsRefusedAndNeverOpened)
{
    resource_test::LogRecorder log;
    const std::string longest(255, 'a');
    const std::string too_long(256, 'a');
    const i32 fits = queue->submit_open(scripted, longest.c_str());
    EXPECT_EQ(queue->submit_open(scripted, too_long.c_str()), -1);
    queue->wait(fits);
    EXPECT_EQ(scripted.opened(), (std::vector<std::string>{longest}));
    SharedRef<InputStream> stream = queue->take_result(fits);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->size(), 255u);
    queue->release(fits);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].category, "FileQueue");
    EXPECT_NE(log.messages()[0].text.find("longer than 255 bytes"), std::string::npos);
}

TEST_F(FileQueueFixture, ShutdownWithPendingRequestsStartsNothingMoreAndLosesNoHandle)
{
    resource_test::LogRecorder log;
    dir.write("f", test::patterned_bytes(4096));
    dir.write("g", test::patterned_bytes(10));
    FileRecord file = open_record("f");
    FileRecord to_close = open_record("g");
    hold_worker();
    queue->submit_open(scripted, "pending_open");
    std::string destination(4096, '\x55');
    queue->read_async(file, 0, destination.data(), 4096);
    close_file_async(to_close);
    std::thread destroyer([] { destroy_file_queue(*default_allocator()); });
    ASSERT_TRUE(test::wait_until([&] { return queue->stop_requested(); }));
    scripted.let_go(); // the open in progress finishes; the worker then sees the stop flag
    destroyer.join();

    EXPECT_EQ(file_queue(), nullptr);
    EXPECT_EQ(scripted.opened(), (std::vector<std::string>{"holder"}));
    EXPECT_EQ(destination, std::string(4096, '\x55'));
    EXPECT_EQ(scripted.destroyed.load(), 1); // the holder's untaken stream
    // The pending close was not dropped: the handle is closed (and nothing else has opened one since).
    EXPECT_EQ(fcntl(to_close.handle, F_GETFD), -1);
    for (const auto &message : log.messages())
        EXPECT_NE(message.category, "FileQueue") << message.text; // nothing left behind in the queue's memory
    close_file(file);
    queue = nullptr;
}

// The reads of the pending requests are counted by the worker itself: with the queue kept alive by hand, its
// count after the stop shows that only the request in progress was carried out.
TEST_F(FileQueueFixture, AStoppedWorkerCarriesOutOnlyTheRequestInProgress)
{
    destroy_file_queue(*default_allocator());
    FileQueue *local = default_allocator()->make_new<FileQueue>(*default_allocator(), registry);
    ASSERT_TRUE(local->has_worker());
    dir.write("f", test::patterned_bytes(4096));
    FileRecord file = open_record("f");
    scripted.hold_next();
    local->submit_open(scripted, "holder");
    ASSERT_TRUE(scripted.wait_held());
    u8 destination[64];
    for (int i = 0; i < 3; ++i)
        local->read_async(file, 0, destination, sizeof(destination));
    std::thread stopper([local] { local->shutdown_worker(); });
    ASSERT_TRUE(test::wait_until([&] { return local->stop_requested(); }));
    scripted.let_go();
    stopper.join();
    EXPECT_EQ(local->carried_out(), 1u);
    EXPECT_EQ(local->active_count(), 4u);
    default_allocator()->make_delete(local);
    close_file(file);
    queue = nullptr;
}

TEST_F(FileQueueFixture, ReadSyncGoesThroughTheQueueWhenThereIsOneAndRunsHereWhenThereIsNot)
{
    const std::string content = test::patterned_bytes(3000);
    dir.write("f", content);
    FileRecord file = open_record("f");
    struct Case {
        bool with_queue;
        u64 offset;
        u32 size;
        u32 expected;
    };
    const Case cases[] = {
        {true, 0, 3000, 3000},    // the whole file through the queue
        {true, 2500, 1000, 500},  // past the end: only what is there
        {false, 100, 200, 200},   // no queue: on the calling thread
        {false, 2990, 100, 10},   // no queue, past the end
    };
    for (const Case &c : cases) {
        if (!c.with_queue && file_queue())
            destroy_file_queue(*default_allocator());
        const u32 carried = file_queue() ? file_queue()->carried_out() : 0;
        std::string got(c.size, '\0');
        EXPECT_EQ(read_sync(file, c.offset, got.data(), c.size), c.expected);
        EXPECT_EQ(got.substr(0, c.expected), content.substr(c.offset, c.expected));
        if (c.with_queue) {
            EXPECT_EQ(file_queue()->carried_out(), carried + 1);
        }
    }
    close_file_async(file); // no queue now: closed at once
    EXPECT_EQ(fcntl(file.handle, F_GETFD), -1);
    queue = nullptr;
}

TEST_F(FileQueueFixture, AWorkerThatCannotStartLeavesNoQueue)
{
    destroy_file_queue(*default_allocator());
    resource_test::LogRecorder log;
    refuse_thread_starts(1);
    EXPECT_EQ(create_file_queue(*default_allocator(), registry), nullptr);
    refuse_thread_starts(0);
    EXPECT_EQ(file_queue(), nullptr);
    bool reported = false;
    for (const auto &message : log.messages())
        reported = reported || (message.category == "FileQueue" &&
                                message.text.find("file_queue") != std::string::npos);
    EXPECT_TRUE(reported);
    queue = nullptr;
}

// --- File input streams reading ahead through the queue --------------------------------------------------------

TEST_F(FileQueueFixture, ReadAheadOfAFortyThousandByteFileWaitsOnlyWhenNothingIsHeld)
{
    const std::string content = test::patterned_bytes(40000);
    dir.write("f", content);
    FileInputStream stream(queue->allocator(), open_record("f"), true);

    stream.refill(1); // nothing held: the first chunk is queued and waited for
    EXPECT_EQ(stream.available(), 32768u);
    EXPECT_EQ(stream.pending_read_bytes(), 0u);
    EXPECT_EQ(bytes_of(stream.cursor(), 32768), content.substr(0, 32768));
    stream.advance(32768 - 100);

    // With the worker held, a refill that had to wait could never return.
    const i32 holder = hold_worker();
    stream.refill(1);
    EXPECT_EQ(stream.available(), 100u);
    EXPECT_EQ(stream.pending_read_bytes(), 7232u);
    EXPECT_EQ(bytes_of(stream.cursor(), 100), content.substr(32668, 100));
    EXPECT_FALSE(stream.ready());
    stream.advance(100);

    scripted.let_go();
    stream.refill(1); // nothing held: this one waits for the queued bytes
    EXPECT_EQ(stream.pending_read_bytes(), 0u);
    EXPECT_EQ(stream.available(), 7232u);
    EXPECT_EQ(bytes_of(stream.cursor(), 7232), content.substr(32768));
    EXPECT_TRUE(stream.ready());
    queue->release(holder);
}

// The worker reads into a window that slides through the array while this thread reads the bytes before it.
TEST_F(FileQueueFixture, ALookAheadReaderGetsEveryByteAsTheWindowSlidesAndMovesToTheFront)
{
    const std::string content = test::patterned_bytes(20 * 32768 + 4321);
    dir.write("f", content);
    FileInputStream stream(queue->allocator(), open_record("f"), true);
    std::string got;
    u32 moves = 0, slides = 0;
    while (stream.position() < stream.size()) {
        // One byte stays unread, as a tokenizer keeps its look-ahead, so every refill holds a started chunk.
        u32 n = stream.available();
        if (n > 0 && stream.position() + n < stream.size())
            --n;
        got += bytes_of(stream.cursor(), n);
        stream.advance(n);
        if (stream.position() >= stream.size())
            break;
        const u32 expected_window = stream.window_offset() + n;
        const bool held = stream.held_bytes() > n;
        stream.refill(1);
        ASSERT_GT(stream.available(), 0u);
        if (stream.window_offset() == expected_window)
            ++slides;
        else if (held)
            ++moves;
    }
    EXPECT_EQ(got, content);
    EXPECT_GT(moves, 0u);
    EXPECT_GT(slides, moves);
}

TEST_F(FileQueueFixture, DestroyingAStreamWithAQueuedReadDropsTheReadAndClosesBehindIt)
{
    dir.write("f", test::patterned_bytes(200000));
    dir.write("g", test::patterned_bytes(100));
    const FileRecord file = open_record("f");
    const FileRecord other = open_record("g");
    i32 holder = -1;
    {
        FileInputStream stream(queue->allocator(), file, true);
        stream.refill(1);
        stream.advance(stream.available() - 100);
        holder = hold_worker();
        stream.refill(1);
        ASSERT_EQ(stream.pending_read_bytes(), 32768u);
    } // the array goes while the worker is held, with the read still queued
    EXPECT_EQ(queue->active_count(), 3u); // the holder, the cancelled read, the close
    scripted.let_go();
    queue->release(holder);
    u8 byte;
    EXPECT_EQ(read_sync(other, 0, &byte, 1), 1u); // after the read and the close, and reaps all three
    EXPECT_EQ(queue->active_count(), 0u);
    EXPECT_EQ(fcntl(file.handle, F_GETFD), -1);
    close_file(other);
}

// Streams opened on the disk, read through StreamReaders in uneven pieces with the queue doing every read.
TEST_F(FileQueueFixture, StreamsReadingThroughTheQueueDeliverExactlyTheFile)
{
    const std::string content = test::patterned_bytes(300000);
    struct Case {
        bool read_ahead;
        u32 chunk;    // 0: the default
        u64 cut_to;   // the file shrinks to this size after opening (0: it does not)
    };
    const Case cases[] = {
        {true, 0, 0},            // default chunks in the background
        {true, 0x40000, 0},      // the bundle reader's chunk
        {false, 0, 0},           // synchronous reads on the worker
        {true, 0, 123457},       // the file ends early: the queue reports the short read
        {false, 0, 123457},      // the same without read-ahead
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "ahead " << c.read_ahead << " chunk " << c.chunk << " cut " << c.cut_to);
        dir.write("f", content);
        InputStreamOrError opened = disk.open_input("f", queue->allocator(), c.read_ahead);
        ASSERT_TRUE(opened.stream);
        if (c.chunk)
            opened.stream->set_read_ahead(c.chunk);
        if (c.cut_to) {
            ASSERT_EQ(truncate((dir / "f").c_str(), off_t(c.cut_to)), 0);
        }
        resource_test::LogRecorder log;
        const u64 half = content.size() / 2;
        StreamReader head(queue->allocator(), opened.stream, 0, half);
        StreamReader tail(queue->allocator(), opened.stream, half, content.size() - half);
        std::string got_head(half, '\x55'), got_tail(content.size() - half, '\x55');
        const u32 carried = queue->carried_out();
        for (u64 done = 0; done < half; done += 1001) {
            const u32 n = u32(half - done < 1001 ? half - done : 1001);
            head.read_bytes(&got_head[done], n);
            tail.read_bytes(&got_tail[done], n);
        }
        EXPECT_GT(queue->carried_out(), carried);
        const std::string expected = c.cut_to ? content.substr(0, c.cut_to) + std::string(content.size() - c.cut_to, '\0')
                                              : content;
        EXPECT_EQ(got_head + got_tail, expected);
        EXPECT_EQ(head.failed() || tail.failed(), c.cut_to != 0);
    }
}

// --- Reads carried out by the thread that waits for them ----------------------------------------------------

// Bytes the calling thread has had from read system calls, as the kernel counts them per thread; -1 when the
// kernel does not keep the count. Reading the count adds a few hundred bytes of its own.
long long thread_read_bytes(const std::string &io_file = "/proc/thread-self/io")
{
    std::ifstream in(io_file);
    std::string key;
    long long value = -1;
    while (in >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// A test's reads are a mebibyte, so a thread that carried one out has read at least that much since, and one
// that did not has read far less.
constexpr u32 BIG_READ = 1 << 20;
constexpr long long NOT_READ_HERE = 64 * 1024;

TEST_F(FileQueueFixture, AReadNextInLineWhileTheQueueIsIdleRunsOnTheThreadThatWaitsForIt)
{
    if (thread_read_bytes() < 0)
        GTEST_SKIP() << "the kernel keeps no per-thread read counts here";
    const std::string content = test::patterned_bytes(2 * BIG_READ);
    dir.write("f", content);
    FileRecord file = open_record("f");
    enum class Way { READ_SYNC, NOW_OR_QUEUE, STREAM_REFILL };
    struct Case {
        Way way;
        const char *name;
    };
    const Case cases[] = {
        {Way::READ_SYNC, "read_sync"},        // a caller that waits at once
        {Way::NOW_OR_QUEUE, "now or queue"},  // done before the call returns
        {Way::STREAM_REFILL, "stream refill"}, // a read-ahead stream holding nothing waits for its chunk
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string got(BIG_READ, '\x55');
        // Made first: it closes its file through the queue when it goes, after the counts below are taken.
        std::unique_ptr<FileInputStream> stream;
        if (c.way == Way::STREAM_REFILL)
            stream.reset(new FileInputStream(queue->allocator(), open_record("f"), true));
        const u32 carried = queue->carried_out();
        const long long before = thread_read_bytes();
        if (c.way == Way::READ_SYNC) {
            EXPECT_EQ(queue->read_sync(file, 100, got.data(), BIG_READ), BIG_READ);
        } else if (c.way == Way::NOW_OR_QUEUE) {
            const i32 id = queue->read_in_place_now_or_queue(file, 100, got.data(), BIG_READ);
            u32 moved = 0;
            EXPECT_TRUE(queue->is_done(id, &moved));
            EXPECT_EQ(moved, BIG_READ);
            queue->release(id);
        } else {
            stream->set_read_ahead(BIG_READ);
            stream->seek(100);
            stream->refill(1);
            EXPECT_EQ(stream->pending_read_bytes(), 0u);
            ASSERT_EQ(stream->available(), BIG_READ);
            got.assign(reinterpret_cast<const char *>(stream->cursor()), BIG_READ);
        }
        EXPECT_GE(thread_read_bytes() - before, (long long)BIG_READ);
        EXPECT_EQ(got, content.substr(100, BIG_READ));
        EXPECT_EQ(queue->carried_out(), carried + 1); // counted as carried out, as the worker counts its own
    }

    // A read queued for the background is first left to its owner for a moment; one that comes back for it
    // within that moment reads it itself. A thread can be held up for longer by a busy machine, so this takes
    // the first of several tries that shows it.
    bool claimed = false;
    for (int attempt = 0; attempt < 50 && !claimed; ++attempt) {
        std::string got(BIG_READ, '\x55');
        const long long before = thread_read_bytes();
        const i32 id = queue->read_async_in_place(file, 7, got.data(), BIG_READ);
        EXPECT_EQ(queue->wait(id), BIG_READ);
        queue->release(id);
        claimed = thread_read_bytes() - before >= (long long)BIG_READ;
        EXPECT_EQ(got, content.substr(7, BIG_READ));
    }
    EXPECT_TRUE(claimed);
    EXPECT_EQ(queue->active_count(), 0u);
    close_file_async(file);
}

// The state letter of a thread of this process ('S' while it sleeps in a wait).
char thread_state(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A waiter whose read has an open in progress before it must not run it: the read waits for the open and is
// carried out by the worker, before the open queued behind it.
TEST_F(FileQueueFixture, AWaiterBehindARequestInProgressLeavesItsReadToTheWorkerInOrder)
{
    if (thread_read_bytes() < 0)
        GTEST_SKIP() << "the kernel keeps no per-thread read counts here";
    const std::string content = test::patterned_bytes(BIG_READ);
    dir.write("f", content);
    FileRecord file = open_record("f");
    const i32 holder = hold_worker();

    std::string destination(BIG_READ, '\x55');
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<bool> submitted{false}, waiting{false}, done{false};
    std::atomic<long long> read_by_waiter{-1};
    std::thread waiter([&] {
        const i32 id = queue->read_async_in_place(file, 0, destination.data(), BIG_READ);
        waiter_tid = pid_t(gettid());
        submitted = true;
        const long long before = thread_read_bytes();
        waiting = true;
        EXPECT_EQ(queue->wait(id), BIG_READ);
        read_by_waiter = thread_read_bytes() - before;
        queue->release(id);
        done = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return submitted.load(); }));
    scripted.hold_next();
    const i32 after = queue->submit_open(scripted, "after"); // queued behind the read
    ASSERT_TRUE(test::wait_until([&] { return waiting.load() && thread_state(waiter_tid) == 'S'; }));
    EXPECT_EQ(destination, std::string(BIG_READ, '\x55')); // nobody read it while the open ran
    EXPECT_FALSE(done.load());

    scripted.let_go();
    EXPECT_TRUE(scripted.wait_held()); // the worker is inside the open queued after the read...
    EXPECT_TRUE(test::wait_until([&] { return done.load(); })); // ...so the read was over before it started
    waiter.join();
    EXPECT_LT(read_by_waiter.load(), NOT_READ_HERE);
    EXPECT_GE(read_by_waiter.load(), 0);
    EXPECT_EQ(destination, content);
    EXPECT_EQ(scripted.opened(), (std::vector<std::string>{"holder", "after"}));
    scripted.let_go();
    queue->wait(after);
    queue->release(after);
    queue->release(holder);
    close_file_async(file);
}

// Streams on several threads read at once, each with its own habits, while another thread queues reads and drops
// them: refills claim their reads or leave them to the worker as the timing falls, and every byte arrives.
TEST_F(FileQueueFixture, StreamsOnSeveralThreadsGetEveryByteWhileClaimsRaceTheWorker)
{
    const std::string content = test::patterned_bytes(200000);
    dir.write("f", content);
    struct Case {
        u32 chunk;
        u32 kept_back; // bytes left unread before each refill (a tokenizer's look-ahead)
        bool poll;     // asks ready() between refills, completing reads that are done
    };
    const Case cases[] = {
        {4096, 1, false},   // small chunks, look-ahead byte: reads claimed or taken by the worker
        {4096, 0, true},    // drained: every refill waits, polls complete finished reads
        {16384, 300, false}, // more left over than a page: the held bytes move
        {8192, 1, true},    // both
    };
    std::atomic<bool> stop_dropping{false};
    std::thread dropper([&] {
        // In-place reads released at once, some before the worker starts them and some while it reads; the
        // read_sync behind each few keeps the queue short, and its completion reaps them.
        FileRecord file = open_record("f");
        std::vector<u8> scratch(8192);
        while (!stop_dropping.load()) {
            for (int i = 0; i < 3; ++i)
                queue->release(queue->read_async_in_place(file, u64(i) * 8192, scratch.data(), 8192));
            u8 byte;
            EXPECT_EQ(queue->read_sync(file, 0, &byte, 1), 1u);
        }
        close_file_async(file);
    });
    std::vector<std::thread> readers;
    std::vector<std::string> results(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        readers.emplace_back([&, i] {
            const Case &c = cases[i];
            for (int round = 0; round < 3; ++round) {
                FileInputStream stream(queue->allocator(), open_record("f"), true);
                stream.set_read_ahead(c.chunk);
                std::string got;
                while (stream.position() < stream.size()) {
                    u32 n = stream.available();
                    if (stream.position() + n < stream.size())
                        n = n > c.kept_back ? n - c.kept_back : 0;
                    got.append(reinterpret_cast<const char *>(stream.cursor()), n);
                    stream.advance(n);
                    if (stream.position() >= stream.size())
                        break;
                    if (c.poll)
                        stream.ready();
                    stream.refill(c.kept_back + 1);
                }
                results[i] = got;
                if (got != content)
                    return;
            }
        });
    }
    for (std::thread &reader : readers)
        reader.join();
    stop_dropping = true;
    dropper.join();
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(results[i] == content) << "case " << i;
    u8 byte;
    FileRecord file = open_record("f");
    EXPECT_EQ(read_sync(file, 0, &byte, 1), 1u); // behind everything queued before, and reaps it
    EXPECT_EQ(queue->active_count(), 0u);
    close_file(file);
}

// --- AsyncFile ------------------------------------------------------------------------------------------------

TEST_F(FileQueueFixture, AsyncFilesShowTheWholeFileOrTheirRangeAndFailWithAnEmptyReader)
{
    const std::string content = test::patterned_bytes(1000);
    dir.write("data.bin", content);
    const std::string too_long(256, 'x');
    struct Case {
        const char *path;
        u32 range_offset, range_size; // AsyncFile::WHOLE_FILE: no range set
        bool opens;
        u64 offset, size;             // the window the reader shows
        const char *logged;           // a part of the logged error; null for none
    };
    const Case cases[] = {
        {"data.bin", AsyncFile::WHOLE_FILE, 0, true, 0, 1000, nullptr},         // the whole file
        {"data.bin", 100, 50, true, 100, 50, nullptr},                           // bytes 100 to 149
        {"data.bin", 990, 50, true, 990, 50, "StreamReader"},                    // a range passing the end
        {"nowhere.bin", AsyncFile::WHOLE_FILE, 0, false, 0, 0, "`nowhere.bin`"}, // the open fails
        {too_long.c_str(), AsyncFile::WHOLE_FILE, 0, false, 0, 0, "longer than 255 bytes"}, // refused
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path).substr(0, 20) + " " + std::to_string(c.range_offset));
        resource_test::LogRecorder log;
        StreamReader reader(queue->allocator());
        {
            AsyncFile file(disk, c.path);
            if (c.range_offset != AsyncFile::WHOLE_FILE)
                file.set_range(c.range_offset, c.range_size);
            ASSERT_TRUE(test::wait_until([&] { return file.is_done(); }));
            file.take_stream(reader);
        }
        EXPECT_EQ(queue->active_count(), 0u);
        if (!c.opens) {
            EXPECT_TRUE(reader.failed());
            EXPECT_EQ(reader.stream(), nullptr);
            EXPECT_EQ(reader.read_u32(), 0u);
        } else {
            EXPECT_EQ(reader.offset(), c.offset);
            EXPECT_EQ(reader.size(), c.size);
            std::string got(c.size, '\0');
            reader.read_bytes(got.data(), u32(c.size));
            const u64 there = c.offset + c.size <= content.size() ? c.size : content.size() - c.offset;
            EXPECT_EQ(got.substr(0, there), content.substr(c.offset, there));
            EXPECT_EQ(reader.failed(), there != c.size);
        }
        const auto messages = log.messages();
        if (c.logged) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_NE((messages[0].category + " " + messages[0].text).find(c.logged), std::string::npos)
                << messages[0].text;
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
}

TEST_F(FileQueueFixture, AnAsyncFileReleasedEarlyCancelsItsOpenAndWithoutAQueueOpensWhenTaken)
{
    const i32 holder = hold_worker();
    {
        AsyncFile file(scripted, "dropped");
        EXPECT_FALSE(file.is_done());
        file.release();
        EXPECT_TRUE(file.is_done());
    }
    {
        AsyncFile file(scripted, "forgotten"); // destroyed without a take: its destructor releases it
    }
    scripted.let_go();
    queue->wait(holder);
    queue->release(holder);
    const i32 last = queue->submit_open(scripted, "last");
    queue->wait(last); // carried out after the cancelled two, so its completion reaps them
    queue->release(last);
    // The cancelled opens ran (they were already queued), and their streams went when they were reaped.
    EXPECT_EQ(scripted.opened(), (std::vector<std::string>{"holder", "dropped", "forgotten", "last"}));
    EXPECT_EQ(queue->active_count(), 0u);
    EXPECT_EQ(scripted.destroyed.load(), 4);

    destroy_file_queue(*default_allocator());
    queue = nullptr;
    dir.write("here.bin", "0123456789");
    AsyncFile direct(disk, "here.bin");
    EXPECT_TRUE(direct.is_done());
    direct.set_range(2, 5);
    StreamReader reader(*default_allocator());
    direct.take_stream(reader);
    char got[5];
    reader.read_bytes(got, 5);
    EXPECT_EQ(std::string(got, 5), "23456");
    EXPECT_FALSE(reader.failed());
}

} // namespace file_queue_test
} // namespace ironfern
