/*
 * Tests the resource manager together with its loader thread, from request to bring-in and
 * release. A load goes from the main thread to the loader, which runs the type's load callback;
 * the finished request is brought in on the main thread by update, flush or wait_for_fence.
 * TypeRecorder stands in for a resource type and writes down the callbacks, so most tests compare
 * both the visible state and the exact order of events. References are counted for each load, and
 * each unload names the bundle the load came from. Bundle readers have to outlive the loader
 * thread that reads them.
 */
#include "resource/resource_manager.h"

#include "foundation/memory.h"
#include "foundation/thread_registry.h"
#include "log_recorder.h"
#include "os/thread.h"
#include "resource/async_file.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/exploded_database.h"
#include "resource/resource_loader.h"
#include "resource/stream_reader.h"
#include "support/bytes_of.h"
#include "support/temp_directory.h"
#include "support/wait_until.h"
#include "writers/bundle_writer.h"
#include "writers/exploded_database_writer.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ironfern {
namespace resource_manager_test {

constexpr u64 TYPE = 0x1111222233334444ull;
constexpr u64 OTHER_TYPE = 0x9999000011112222ull;
constexpr u64 UNREGISTERED = 0x7777777777777777ull;

using test::bytes_of;

// Records every callback of one resource type, in order. Loaded data is a NUL-terminated copy of the bytes.
struct TypeRecorder {
    std::mutex mutex;
    std::vector<std::string> events;
    // Counted on the loader thread and read on the main thread, hence atomic. Loads get no entry
    // in events, because their timing against the main thread's callbacks is not fixed.
    std::atomic<u32> loads{0};
    // When set, a load of name `slow_name` waits for `release_slow`.
    u64 slow_name = 0;
    // Tells the test that the loader thread has taken the request and now sits inside the
    // callback, so whatever is queued after it cannot start yet.
    std::atomic<bool> slow_entered{false};
    std::atomic<bool> release_slow{false};
    // When set, bringing in this text on the main thread releases the slow load.
    std::string release_slow_on_bring_in;

    void record(const std::string &event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // rfind with position 0 matches only at the start of the string, so "bring_in" counts
    // "bring_in five" but neither "bring_out five" nor "unload bring_in".
    u32 count_of(const std::string &prefix)
    {
        u32 n = 0;
        for (const std::string &e : snapshot())
            n += e.rfind(prefix, 0) == 0;
        return n;
    }

    // Runs on the loader thread. One byte more than the resource is allocated for the terminator,
    // which lets the other callbacks treat the data as a C string. A slow_name of 0 means that no
    // load is held up.
    static void *load(void *user, u64 name, StreamReader &reader, Allocator &allocator, void *)
    {
        TypeRecorder &self = *static_cast<TypeRecorder *>(user);
        ++self.loads;
        if (name == self.slow_name && self.slow_name != 0) {
            self.slow_entered = true;
            test::wait_until([&] { return self.release_slow.load(); });
        }
        const u32 size = u32(reader.size());
        char *data = static_cast<char *>(allocator.allocate(size + 1, 4).pointer);
        reader.read_bytes(data, size);
        data[size] = 0;
        return data;
    }
    // The text is recorded before the memory is given back, since the event is built from the data
    // itself.
    static void unload(void *user, void *data, Allocator &allocator, void *)
    {
        static_cast<TypeRecorder *>(user)->record(std::string("unload ") + static_cast<char *>(data));
        allocator.deallocate(data);
    }
    // Runs on the main thread. Setting release_slow here lets a load wait for the bring-in of
    // another one, which the batch test below depends on.
    static void bring_in(void *user, void *data)
    {
        TypeRecorder &self = *static_cast<TypeRecorder *>(user);
        self.record(std::string("bring_in ") + static_cast<char *>(data));
        if (!self.release_slow_on_bring_in.empty() && self.release_slow_on_bring_in == static_cast<char *>(data))
            self.release_slow = true;
    }
    static void bring_out(void *user, void *data)
    {
        static_cast<TypeRecorder *>(user)->record(std::string("bring_out ") + static_cast<char *>(data));
    }
};

// Everything the loader and manager use, from the registry to the recorder, is declared before
// them. Those two are held by pointer so that a test can destroy and rebuild them in the middle.
struct ManagerFixture : ::testing::Test {
    ProxyAllocator thread_allocator{"test_threads", *default_allocator(), 1};
    ThreadRegistry registry{thread_allocator, "main"};
    test::TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    TypeRecorder recorder;
    std::unique_ptr<ResourceLoader> loader;
    std::unique_ptr<ResourceManager> manager;
    std::vector<std::unique_ptr<BundleReader>> bundles;

    void SetUp() override
    {
        loader = std::make_unique<ResourceLoader>(registry, nullptr);
        manager = std::make_unique<ResourceManager>(*loader);
        register_recorded(TYPE);
    }
    // The manager refers to the loader, so it goes first. Destroying the loader ends its thread,
    // and only then can the bundle readers be freed, as requests carry plain pointers to them.
    void TearDown() override
    {
        manager.reset();
        loader.reset();
        bundles.clear();
    }
    // The types registered this way share one recorder, so events of different types stand in one
    // common order.
    ResourceTypeRecord *register_recorded(u64 type)
    {
        ResourceTypeRecord *record = manager->register_type(type);
        record->user_data = &recorder;
        record->load = &TypeRecorder::load;
        record->unload = &TypeRecorder::unload;
        record->bring_in = &TypeRecorder::bring_in;
        record->bring_out = &TypeRecorder::bring_out;
        return record;
    }
    // Writes a bundle and answers an opened reader for it.
    BundleReader *bundle(const std::string &name, const test::BundleWriter &writer)
    {
        EXPECT_TRUE(test::write_whole_file(directory / name, writer.bundle()));
        EXPECT_TRUE(test::write_whole_file(directory / (name + ".stream"), writer.stream_file()));
        // Each reader has its own heap allocation, so the pointers given to earlier callers stay
        // valid when the vector grows.
        bundles.push_back(std::make_unique<BundleReader>(file_system, name.c_str(), (name + ".stream").c_str()));
        EXPECT_NE(bundles.back()->read_index(), nullptr);
        return bundles.back().get();
    }
    std::string text_of(u64 type, u64 name)
    {
        const char *data = static_cast<const char *>(manager->get(type, name));
        return data ? data : "<null>";
    }
    std::string stream_text(u64 name)
    {
        AsyncFile *file = manager->open_stream(TYPE, name, thread_allocator);
        if (!file)
            return "<none>";
        StreamReader reader(thread_allocator);
        file->take_stream(reader);
        std::string out(reader.size(), '\0');
        if (!reader.failed())
            reader.read_bytes(out.data(), u32(out.size()));
        thread_allocator.make_delete(file);
        return out;
    }
};

TEST_F(ManagerFixture, TwoPackagesShareOneResourceAndTheLastUnloadFreesIt)
{
    BundleReader *first = bundle("a", test::BundleWriter().resource(TYPE, 5, bytes_of("five")));
    BundleReader *second = bundle("b", test::BundleWriter().resource(TYPE, 5, bytes_of("five again")));
    // Both loads reach the loader before either is brought in: the second arrival is a duplicate.
    manager->load(TYPE, 5, first);
    manager->load(TYPE, 5, second);
    manager->flush();
    // The first arrival stays and the second only adds a reference. The count is 2 here, 1 after
    // the unload for the second bundle, and 0 after the last unload, which frees the data.
    EXPECT_EQ(text_of(TYPE, 5), "five");
    EXPECT_TRUE(manager->unload(TYPE, 5, second));
    EXPECT_EQ(text_of(TYPE, 5), "five");
    EXPECT_TRUE(manager->unload(TYPE, 5, first));
    EXPECT_FALSE(manager->is_loaded(TYPE, 5));
    // The duplicate's data is freed without bring_out: it was never brought in.
    const std::vector<std::string> expected = {"bring_in five", "unload five again", "bring_out five", "unload five"};
    EXPECT_EQ(recorder.snapshot(), expected);
}

TEST_F(ManagerFixture, AMissingEntryFoundLaterIsCountedButItsDataNeverBroughtOut)
{
    BundleReader *without = bundle("a", test::BundleWriter().missing(TYPE, 5));
    BundleReader *with = bundle("b", test::BundleWriter().resource(TYPE, 5, bytes_of("late")));
    manager->load(TYPE, 5, without);
    manager->load(TYPE, 5, with);
    manager->flush();
    // The two answers differ on purpose: is_loaded says no, while loaded_data shows the marker
    // that keeps the entry and its references.
    EXPECT_FALSE(manager->is_loaded(TYPE, 5));
    EXPECT_EQ(manager->loaded_data(TYPE, 5), ResourceManager::missing_marker());
    // The marker is not replaced by data that arrives later. That data goes straight to unload,
    // and with neither a bring_in nor a bring_out in between.
    const std::vector<std::string> expected = {"unload late"};
    EXPECT_EQ(recorder.snapshot(), expected);
    Array<u64> names(thread_allocator);
    manager->names_of_type(TYPE, names);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], 5u);
    // Unloading the missing entry drops its references and frees nothing (it holds a marker, not memory).
    EXPECT_TRUE(manager->unload(TYPE, 5, with));
    EXPECT_TRUE(manager->unload(TYPE, 5, without));
    EXPECT_EQ(recorder.snapshot(), expected);
}

TEST_F(ManagerFixture, ALoadAfterAFenceForALoadedResourceIsSkippedAndCountedAtHandOver)
{
    BundleReader *first = bundle("a", test::BundleWriter().resource(TYPE, 5, bytes_of("five")));
    BundleReader *second = bundle("b", test::BundleWriter().resource(TYPE, 5, bytes_of("other")));
    manager->load(TYPE, 5, first);
    const u32 fence = manager->insert_fence();
    // This request waits behind the fence. By the time it is handed over, resource 5 has been
    // brought in, so no second load callback is needed and only the reference is added.
    manager->load(TYPE, 5, second);
    manager->wait_for_fence(fence);
    EXPECT_TRUE(manager->is_fence_done(fence));
    // The reference is taken at hand-over, before the loader returns the skipped request.
    EXPECT_TRUE(manager->unload(TYPE, 5, second));
    EXPECT_TRUE(manager->is_loaded(TYPE, 5));
    manager->flush();
    EXPECT_EQ(recorder.loads.load(), 1u);
    EXPECT_TRUE(manager->unload(TYPE, 5, first));
    EXPECT_FALSE(manager->is_loaded(TYPE, 5));
    EXPECT_EQ(recorder.count_of("bring_in"), 1u);
    EXPECT_EQ(recorder.count_of("bring_out"), 1u);
}

TEST_F(ManagerFixture, ALoadCancelledWhileWaitingBehindAFenceGainsNoReference)
{
    BundleReader *first = bundle("a", test::BundleWriter().resource(TYPE, 5, bytes_of("five")));
    BundleReader *second = bundle("b", test::BundleWriter().resource(TYPE, 5, bytes_of("other")));
    manager->load(TYPE, 5, first);
    const u32 fence = manager->insert_fence();
    // Held in the pending queue until the fence is brought in on this thread.
    manager->load(TYPE, 5, second);
    // The same name was also requested before the fence. With fence + 1 it is the request behind
    // the fence that is cancelled, and the earlier one still runs.
    EXPECT_TRUE(manager->cancel_load(TYPE, 5, fence + 1));
    manager->wait_for_fence(fence);
    manager->flush();
    // A single unload has to be enough to remove the entry. Had the cancelled request left a
    // reference, resource 5 would still be loaded afterwards.
    EXPECT_TRUE(manager->unload(TYPE, 5, first));
    EXPECT_FALSE(manager->is_loaded(TYPE, 5));
    EXPECT_EQ(recorder.loads.load(), 1u);
}

TEST_F(ManagerFixture, PopCompletedWithNothingOutstandingAnswersFalseAtOnce)
{
    // With no request in flight nothing could ever wake a waiting pop, so it must answer false
    // instead of blocking. The same holds for flush on an idle manager.
    ResourceLoadRequest request;
    EXPECT_FALSE(loader->pop_completed(request));
    EXPECT_FALSE(loader->try_pop_completed(request));
    manager->flush();
}

TEST_F(ManagerFixture, AFenceBehindASlowLoadCompletesAfterIt)
{
    BundleReader *source = bundle("a", test::BundleWriter().resource(TYPE, 9, bytes_of("slow")));
    recorder.slow_name = 9;
    manager->load(TYPE, 9, source);
    const u32 fence = manager->insert_fence();
    // Once the callback has been entered, the load cannot finish before release_slow is set. So
    // the update below is certain to find neither the load nor the fence done, however the threads
    // are scheduled.
    ASSERT_TRUE(test::wait_until([&] { return recorder.slow_entered.load(); }));
    manager->update();
    EXPECT_FALSE(manager->is_fence_done(fence));
    EXPECT_FALSE(manager->is_loaded(TYPE, 9));
    // Has to be set before the wait, as the fence comes back only after the load in front of it.
    recorder.release_slow = true;
    manager->wait_for_fence(fence);
    EXPECT_TRUE(manager->is_fence_done(fence));
    EXPECT_TRUE(manager->is_loaded(TYPE, 9));
    manager->unload(TYPE, 9, source);
}

TEST_F(ManagerFixture, LoadsBeyondOneWakeUpBatchComeInInOrderBehindTheirFences)
{
    // More completions than one wake-up of the main thread carries, and not a whole number of batches; the second
    // half waits on this thread for the first fence.
    const u32 count = 3 * ResourceLoader::COMPLETION_BATCH + 5;
    // The count is three full batches and five more. If a batch were 16, that would be 53 loads,
    // with 26 before the first fence and 27 behind it.
    test::BundleWriter writer;
    for (u32 i = 0; i < count; ++i)
        writer.resource(TYPE, 100 + i, bytes_of("r" + std::to_string(i)));
    BundleReader *source = bundle("many", writer);
    for (u32 i = 0; i < count / 2; ++i)
        manager->load(TYPE, 100 + i, source);
    const u32 half = manager->insert_fence();
    for (u32 i = count / 2; i < count; ++i)
        manager->load(TYPE, 100 + i, source);
    const u32 all = manager->insert_fence();
    manager->wait_for_fence(half);
    // Only the first half is promised at this point. Requests behind the fence may or may not have
    // arrived, so nothing is checked about them.
    for (u32 i = 0; i < count / 2; ++i)
        EXPECT_TRUE(manager->is_loaded(TYPE, 100 + i)) << i;
    manager->wait_for_fence(all);
    // The last fence was the last request, so reaching it means that the loader owes nothing more.
    EXPECT_EQ(loader->outstanding(), 0u);
    std::vector<std::string> expected;
    for (u32 i = 0; i < count; ++i)
        expected.push_back("bring_in r" + std::to_string(i));
    // Compares the whole list, which proves the order as well as the number: bring-in follows the
    // order of the load calls across batches and fences.
    EXPECT_EQ(recorder.snapshot(), expected);
    for (u32 i = 0; i < count; ++i)
        EXPECT_TRUE(manager->unload(TYPE, 100 + i, source));
}

TEST_F(ManagerFixture, ALoadThatWaitsForTheMainThreadToBringInAnEarlierOneIsNotStuckBehindABatch)
{
    // The first load completes alone, well short of a batch, while the thread still has work; the second waits
    // until the main thread has brought the first in (as a loader waiting for staging memory freed at bring-in
    // would). Flushing must get there by itself.
    BundleReader *source = bundle("a", test::BundleWriter()
                                           .resource(TYPE, 8, bytes_of("first"))
                                           .resource(TYPE, 9, bytes_of("slow"))
                                           .resource(TYPE, 10, bytes_of("after")));
    // Resource 8 is brought in, which sets release_slow, which lets 9 finish, and then 10 follows.
    // If the completion of 8 were held back until a batch was full, the loader would wait for the
    // main thread and the main thread for the loader.
    recorder.slow_name = 9;
    recorder.release_slow_on_bring_in = "first";
    for (u64 name : {8, 9, 10})
        manager->load(TYPE, name, source);
    manager->flush();
    EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"bring_in first", "bring_in slow", "bring_in after"}));
    for (u64 name : {8, 9, 10})
        manager->unload(TYPE, name, source);
}

TEST_F(ManagerFixture, ACancelledQueuedLoadComesBackUnprocessed)
{
    BundleReader *source = bundle("a", test::BundleWriter()
                                           .resource(TYPE, 9, bytes_of("slow"))
                                           .resource(TYPE, 10, bytes_of("ten")));
    recorder.slow_name = 9;
    manager->load(TYPE, 9, source);
    // From here on 9 is inside its callback and 10 can only be queued, which makes both cancel
    // answers below certain instead of a matter of timing.
    ASSERT_TRUE(test::wait_until([&] { return recorder.slow_entered.load(); }));
    manager->load(TYPE, 10, source);
    EXPECT_TRUE(manager->cancel_load(TYPE, 10, 0));
    // The thread has taken the slow one: too late to cancel it.
    EXPECT_FALSE(manager->cancel_load(TYPE, 9, 0));
    recorder.release_slow = true;
    manager->flush();
    EXPECT_TRUE(manager->is_loaded(TYPE, 9));
    EXPECT_FALSE(manager->is_loaded(TYPE, 10));
    // Only the slow load ran. The cancelled request still comes back to the manager, so flush can
    // end, but its callback was never called.
    EXPECT_EQ(recorder.loads.load(), 1u);
    manager->unload(TYPE, 9, source);
}

TEST_F(ManagerFixture, StreamLocationsFollowTheBundlesThatHoldThem)
{
    BundleReader *first = bundle("a", test::BundleWriter().resource(TYPE, 5, bytes_of("x"), bytes_of("stream one")));
    BundleReader *second = bundle("b", test::BundleWriter().resource(TYPE, 5, bytes_of("y"), bytes_of("stream two")));
    manager->load(TYPE, 5, first);
    manager->flush();
    // Loaded already, but with stream data: the load runs again so the second bundle's location is added.
    manager->load(TYPE, 5, second);
    manager->flush();
    EXPECT_EQ(recorder.loads.load(), 2u);
    // Both locations are known now and the one added first is used. Unloading the first bundle
    // removes its location with its reference, and the next open finds the second bundle's stream.
    EXPECT_EQ(stream_text(5), "stream one");
    EXPECT_TRUE(manager->unload(TYPE, 5, first));
    EXPECT_EQ(stream_text(5), "stream two");
    EXPECT_TRUE(manager->unload(TYPE, 5, second));
    EXPECT_FALSE(manager->is_loaded(TYPE, 5));
}

TEST_F(ManagerFixture, TheSeventeenthStreamLocationIsRefusedWithAWarning)
{
    std::vector<BundleReader *> sources;
    // Sixteen locations fit, from b0 to b15, so b16 is the one too many.
    for (int i = 0; i < 17; ++i) {
        const std::string stream = "stream " + std::to_string(i);
        sources.push_back(bundle("b" + std::to_string(i),
                                 test::BundleWriter().resource(TYPE, 5, bytes_of("d"), bytes_of(stream))));
    }
    resource_test::LogRecorder log;
    for (BundleReader *source : sources)
        manager->load(TYPE, 5, source);
    manager->flush();
    u32 warnings = 0;
    // The quotes are part of the search, so only the complete bundle name matches.
    for (const auto &message : log.messages())
        warnings += message.category == "ResourceManager" && message.text.find("\"b16\"") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(stream_text(5), "stream 0");
    // The refused location does not cost the load its reference: all 17 unloads succeed, and the
    // entry goes away only with the last one.
    for (BundleReader *source : sources)
        EXPECT_TRUE(manager->unload(TYPE, 5, source));
    EXPECT_FALSE(manager->is_loaded(TYPE, 5));
}

TEST_F(ManagerFixture, OpenStreamWithoutALocationOrDataSourceAnswersNoStream)
{
    BundleReader *source = bundle("a", test::BundleWriter().resource(TYPE, 5, bytes_of("x")));
    manager->load(TYPE, 5, source);
    manager->flush();
    resource_test::LogRecorder log;
    // Resource 5 is loaded but has no stream data. Resource 6 was never loaded, and the loader was
    // made without a data source that could hold it loose. Each call logs one message.
    EXPECT_EQ(manager->open_stream(TYPE, 5, thread_allocator), nullptr);
    EXPECT_EQ(manager->open_stream_range(TYPE, 6, 0, 4, thread_allocator), nullptr);
    EXPECT_EQ(log.messages().size(), 2u);
    manager->unload(TYPE, 5, source);
}

TEST_F(ManagerFixture, UnregisteredTypesAreAnsweredWithNothingAndAWarning)
{
    // Starts after SetUp, so messages from setting up the fixture are not in the count.
    resource_test::LogRecorder log;
    EXPECT_EQ(manager->get(UNREGISTERED, 1), nullptr);
    EXPECT_EQ(manager->open_stream(UNREGISTERED, 1, thread_allocator), nullptr);
    EXPECT_EQ(manager->open_stream_range(UNREGISTERED, 1, 0, 1, thread_allocator), nullptr);
    EXPECT_FALSE(manager->set_fallback(UNREGISTERED, 1));
    EXPECT_FALSE(manager->unload(UNREGISTERED, 1, nullptr));
    manager->load(UNREGISTERED, 1, nullptr);
    EXPECT_FALSE(manager->can_get(UNREGISTERED, 1));
    EXPECT_EQ(manager->type_generation(UNREGISTERED), 0u);
    EXPECT_EQ(manager->get_fallback(UNREGISTERED), nullptr);
    const std::vector<resource_test::LogRecorder::Message> messages = log.messages();
    // The last of the six messages is the one from load, so the three queries after it, can_get,
    // type_generation and get_fallback, stay silent.
    ASSERT_EQ(messages.size(), 6u);
    for (const auto &message : messages) {
        EXPECT_EQ(message.category, "ResourceManager");
        EXPECT_NE(message.text.find("#ID[7777777777777777]"), std::string::npos) << message.text;
    }
    EXPECT_NE(messages[5].text.find("Don't know how to load"), std::string::npos);
    // The load was turned away before it reached the loader. Otherwise a request would still be
    // outstanding with a null reader.
    EXPECT_EQ(loader->outstanding(), 0u);
}

TEST_F(ManagerFixture, MissingResourcesFallBackAndFallbackLoopsEnd)
{
    BundleReader *source = bundle("a", test::BundleWriter()
                                           .resource(TYPE, 100, bytes_of("fallback"))
                                           .missing(TYPE, 5)
                                           .resource(OTHER_TYPE, 7, bytes_of("seven")));
    register_recorded(OTHER_TYPE);
    manager->load(TYPE, 100, source);
    manager->load(TYPE, 5, source);
    manager->load(OTHER_TYPE, 7, source);
    manager->flush();
    // can_get asks about the resource itself, and a missing one does not count even though the
    // manager has an entry for it.
    EXPECT_FALSE(manager->can_get(TYPE, 5));
    EXPECT_EQ(text_of(TYPE, 5), "<null>");
    EXPECT_TRUE(manager->set_fallback(TYPE, 100));
    EXPECT_EQ(text_of(TYPE, 5), "fallback");
    // The name 12345 was never requested, so the fallback serves unknown names as well as those
    // known to be missing.
    EXPECT_EQ(text_of(TYPE, 12345), "fallback");
    EXPECT_EQ(static_cast<const char *>(manager->get_fallback(TYPE)), std::string("fallback"));
    // A fallback that resolves to itself and is missing answers null quietly.
    EXPECT_TRUE(manager->set_fallback(OTHER_TYPE, 8));
    EXPECT_EQ(text_of(OTHER_TYPE, 9), "<null>");
    // A fallback overridden to a missing name ends with a warning instead of recursing.
    manager->set_override(TYPE, 100, 5);
    resource_test::LogRecorder log;
    EXPECT_EQ(text_of(TYPE, 6), "<null>");
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].level, LogLevel::Warning);
    manager->clear_override(TYPE, 100);
    EXPECT_EQ(text_of(TYPE, 6), "fallback");
    manager->unload(TYPE, 100, source);
    manager->unload(OTHER_TYPE, 7, source);
}

TEST_F(ManagerFixture, ChangeCountersFollowEntriesComingAndGoing)
{
    BundleReader *source = bundle("a", test::BundleWriter().resource(TYPE, 5, bytes_of("five")));
    EXPECT_EQ(manager->type_generation(TYPE), 0u);
    manager->load(TYPE, 5, source);
    manager->flush();
    // The counters move when an entry appears and again when it goes away, so the load gives 1 and
    // the unload 2. A cache that compares them notices both changes.
    EXPECT_EQ(manager->type_generation(TYPE), 1u);
    EXPECT_EQ(manager->change_counter(), 1u);
    manager->unload(TYPE, 5, source);
    EXPECT_EQ(manager->type_generation(TYPE), 2u);
    EXPECT_EQ(manager->change_counter(), 2u);
}

TEST_F(ManagerFixture, RawBytesGoToTheTypeAllocatorWithoutALoadCallback)
{
    // No load callback is set, so the manager itself allocates the memory and copies the bytes as
    // they are, without a terminator. That is why the text below is built with its length of 9.
    ResourceTypeRecord *record = manager->register_type(OTHER_TYPE);
    record->alignment = 16;
    BundleReader *source = bundle("a", test::BundleWriter().resource(OTHER_TYPE, 3, bytes_of("raw bytes")));
    manager->load(OTHER_TYPE, 3, source);
    manager->flush();
    const char *data = static_cast<const char *>(manager->get(OTHER_TYPE, 3));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
    EXPECT_EQ(std::string(data, 9), "raw bytes");
    // Comparing before and after shows that the unload returns the raw copy to the manager's
    // allocator, although no unload callback is set.
    const u64 before = manager->allocator().total_allocated();
    EXPECT_GT(before, 0u);
    manager->unload(OTHER_TYPE, 3, source);
    EXPECT_LT(manager->allocator().total_allocated(), before);
}

// Main thread loads and unloads, and registers more types, while four threads look resources up.
TEST_F(ManagerFixture, LookupsOnFourThreadsWhileTheMainThreadLoadsAndUnloads)
{
    BundleReader *source = bundle("a", test::BundleWriter()
                                           .resource(TYPE, 1, bytes_of("one"))
                                           .resource(TYPE, 2, bytes_of("two"))
                                           .resource(TYPE, 3, bytes_of("three")));
    // The fallback is itself loaded and unloaded in every round, so the lookups also race with a
    // fallback that comes and goes.
    manager->set_fallback(TYPE, 1);
    std::atomic<bool> stop{false};
    std::atomic<u64> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                for (u64 name = 1; name <= 4; ++name) {
                    // The pointer is only compared with null. The main thread may unload the
                    // resource at any moment, so reading through it here would be a use after
                    // free.
                    found += manager->get(TYPE, name) != nullptr;
                    // Adding t shifts the names for each thread, up to 4 + 3 = 7, so names that
                    // are never loaded are looked up as well.
                    found += manager->can_get(TYPE, name + u64(t));
                    manager->type_generation(TYPE);
                }
            }
        });
    }
    for (u64 i = 0; i < 40; ++i) {
        for (u64 name = 1; name <= 3; ++name)
            manager->load(TYPE, name, source);
        manager->flush();
        // Name 4 has no data of its own and is pointed at 2 and 3 in turn, so the override table
        // changes under the lookups too.
        manager->set_override(TYPE, 4, 2 + i % 2);
        // New types make the type list grow under the lookups.
        manager->register_type(0x100 + i);
        for (u64 name = 1; name <= 3; ++name)
            manager->unload(TYPE, name, source);
        // A bundle reads forward once: open it afresh for the next round.
        source->close();
        ASSERT_NE(source->read_index(), nullptr);
    }
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    // 40 rounds of 3 resources make 120. An equal number of bring_out events shows that each round
    // really released what it had loaded.
    EXPECT_EQ(recorder.count_of("bring_in"), 120u);
    EXPECT_EQ(recorder.count_of("bring_out"), 120u);
}

TEST_F(ManagerFixture, DestroyingAnIdleLoaderEndsItsThread)
{
    // The id is read while the loader exists, because it is needed after the loader has been
    // destroyed.
    const u32 id = loader->thread_id();
    ASSERT_NE(id, 0u);
    EXPECT_STREQ(registry.thread_name(id), "resource_loader");
    // The manager refers to the loader and has to go first. TearDown resets both pointers again,
    // which does nothing on empty ones.
    manager.reset();
    loader.reset();
    EXPECT_FALSE(registry.is_registered(id));
}

// Loose development data: loads, existence and streams go through the data source after name resolution.
TEST(ManagerWithDatabase, LoadsLooseResourcesAndOpensTheirStreams)
{
    ProxyAllocator allocator{"test_database", *default_allocator(), 1};
    ThreadRegistry registry{allocator, "main"};
    test::TempDirectory directory;
    test::ExplodedDatabaseWriter writer;
    writer.resource(TYPE, 5, bytes_of("loose five"), bytes_of("loose stream"));
    writer.resource(TYPE, 6, bytes_of("six"));
    ASSERT_TRUE(writer.write(directory.path(), 1));
    DiskFileSystem file_system{directory.path().c_str()};
    ExplodedDatabase database(file_system, allocator);
    TypeRecorder recorder;
    {
        // The scope ends the manager and the loader thread while the database and the recorder
        // they use are still alive.
        ResourceLoader loader(registry, &database);
        ResourceManager manager(loader);
        ResourceTypeRecord *record = manager.register_type(TYPE);
        record->user_data = &recorder;
        record->load = &TypeRecorder::load;
        record->unload = &TypeRecorder::unload;
        EXPECT_TRUE(manager.source_has(TYPE, 5));
        EXPECT_FALSE(manager.source_has(TYPE, 7));
        // Name 7 is in no database record. The override sends it to 5 before the source is asked,
        // which changes the answer from false to true.
        manager.set_override(TYPE, 7, 5);
        EXPECT_TRUE(manager.source_has(TYPE, 7));
        // A null reader means that the bytes come from the loader's data source instead of a
        // bundle.
        manager.load(TYPE, 5, nullptr);
        manager.load(TYPE, 6, nullptr);
        const u32 fence = manager.insert_fence();
        manager.wait_for_fence(fence);
        EXPECT_EQ(std::string(static_cast<const char *>(manager.get(TYPE, 7))), "loose five");
        EXPECT_EQ(std::string(static_cast<const char *>(manager.get(TYPE, 6))), "six");
        // The override applies to streams as well. In "loose stream" the first 6 bytes are "loose
        // ", so offset 6 and size 6 give "stream".
        AsyncFile *file = manager.open_stream_range(TYPE, 7, 6, 6, allocator);
        ASSERT_NE(file, nullptr);
        StreamReader reader(allocator);
        file->take_stream(reader);
        std::string text(reader.size(), '\0');
        reader.read_bytes(text.data(), u32(text.size()));
        EXPECT_EQ(text, "stream");
        allocator.make_delete(file);
        manager.unload(TYPE, 5, nullptr);
        manager.unload(TYPE, 6, nullptr);
    }
    EXPECT_EQ(recorder.count_of("unload"), 2u);
}

// A load callback that refuses (answers null) or reads past its bytes, and a raw resource whose record claims more
// than the bundle holds: none is brought in as data, and each failure names the resource.
TEST_F(ManagerFixture, LoadsThatFailNeverBecomeDataAndNameTheResource)
{
    constexpr u64 RAW = 0x2222333344445555ull;
    // Registered without callbacks, so its bytes take the raw path, where the manager relies on
    // the size in the record.
    manager->register_type(RAW);
    ResourceTypeRecord *refusing = register_recorded(OTHER_TYPE);
    refusing->load = [](void *, u64, StreamReader &, Allocator &, void *) -> void * { return nullptr; };
    ResourceTypeRecord *greedy = register_recorded(0x5555666677778888ull);
    // For the 9 bytes of "read past" it asks for 10 and allocates 11. It still returns data, so
    // the failed read has to be noticed from the reader and not from the result.
    greedy->load = [](void *, u64, StreamReader &reader, Allocator &allocator, void *) -> void * {
        // Reads one byte more than the resource has: what it makes of the zeros is not the resource.
        const u32 size = u32(reader.size()) + 1;
        char *data = static_cast<char *>(allocator.allocate(size + 1, 4).pointer);
        reader.read_bytes(data, size);
        data[size] = 0;
        // Copies the terminator too, so the recorded event is exactly "unload greedy" whatever the
        // read left behind it.
        std::memcpy(data, "greedy", 7);
        return data;
    };
    test::BundleWriter writer;
    writer.resource(OTHER_TYPE, 1, bytes_of("refused"));
    writer.resource(0x5555666677778888ull, 2, bytes_of("read past"));
    writer.resource(RAW, 3, bytes_of("cut"));
    // The raw record's size claims more than the bundle's decoded bytes hold.
    std::vector<u8> decoded = writer.decoded();
    const u32 claimed = 1000;
    // Works only because the raw resource was written last. Its 3 data bytes end the buffer and
    // its size field begins 8 bytes before them, so the write lands 11 bytes from the end and
    // turns the size 3 into 1000.
    std::memcpy(decoded.data() + decoded.size() - 3 - 8, &claimed, 4);
    ASSERT_TRUE(test::write_whole_file(directory / "crafted", test::BundleWriter::write_bundle_file(decoded)));
    BundleReader reader(file_system, "crafted", "");
    ASSERT_NE(reader.read_index(), nullptr);

    resource_test::LogRecorder log;
    manager->load(OTHER_TYPE, 1, &reader);
    manager->load(0x5555666677778888ull, 2, &reader);
    manager->load(RAW, 3, &reader);
    manager->flush();
    // Refused: no entry at all, so nothing holds a reference that no part gives back.
    EXPECT_FALSE(manager->is_loaded(OTHER_TYPE, 1));
    Array<u64> names(thread_allocator);
    manager->names_of_type(OTHER_TYPE, names);
    EXPECT_EQ(names.size(), 0u);
    // Read past or cut short: missing, and the callback's data went back through unload.
    EXPECT_EQ(manager->loaded_data(0x5555666677778888ull, 2), ResourceManager::missing_marker());
    EXPECT_EQ(manager->loaded_data(RAW, 3), ResourceManager::missing_marker());
    // The single event belongs to the greedy type. The refused load produced nothing to free, and
    // the raw type has no callbacks to record.
    EXPECT_EQ(recorder.snapshot(), std::vector<std::string>{"unload greedy"}) << "no bring_in of any of them";
    // Names appear in messages as 16 hex digits. Each of the three failures must be logged as an
    // error, as a warning would not count here.
    for (const char *name : {"0000000000000001", "0000000000000002", "0000000000000003"}) {
        bool named = false;
        for (const auto &message : log.messages())
            named = named || (message.level == LogLevel::Error && message.text.find(name) != std::string::npos);
        EXPECT_TRUE(named) << "no error names " << name;
    }
    reader.close();
}

// When the system refuses the loader its thread, waiting for a fence ends (each load failed, with an error) instead
// of waiting for ever.
TEST_F(ManagerFixture, WithoutALoaderThreadWaitsEndAndLoadsFail)
{
    // The fixture has already made a loader with a working thread, so both objects are replaced,
    // again the manager first.
    manager.reset();
    loader.reset();
    resource_test::LogRecorder log;
    // Only the loader's thread start is to be refused. Setting it back to 0 right after the
    // construction keeps the refusal away from later threads.
    refuse_thread_starts(1);
    loader = std::make_unique<ResourceLoader>(registry, nullptr);
    refuse_thread_starts(0);
    manager = std::make_unique<ResourceManager>(*loader);
    // Registrations belong to the manager, so the new one knows nothing of what SetUp registered.
    register_recorded(TYPE);
    BundleReader reader(file_system, "never_read", "");
    // Starts as a made-up address that is never followed. A null afterwards therefore proves that
    // the failed index request wrote its answer, which a null at the start could not show.
    const PackageListing *index = reinterpret_cast<const PackageListing *>(uintptr_t(1));
    manager->load_bundle_index(&reader, &index);
    manager->load(TYPE, 5, &reader);
    const u32 fence = manager->insert_fence();
    // Without a thread nothing would ever complete the fence from the other side, so a plain wait
    // would hang the test here.
    manager->wait_for_fence(fence);
    EXPECT_TRUE(manager->is_fence_done(fence));
    EXPECT_EQ(index, nullptr);
    EXPECT_FALSE(manager->is_loaded(TYPE, 5));
    manager->flush();
    bool named = false;
    for (const auto &message : log.messages())
        named = named || (message.level == LogLevel::Error && message.text.find("0000000000000005") != std::string::npos);
    EXPECT_TRUE(named);
}

} // namespace resource_manager_test
} // namespace ironfern
