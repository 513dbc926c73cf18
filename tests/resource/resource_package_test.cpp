/*
 * Drives resource packages and package groups through a real manager and loader, over bundle files
 * or a development database written to a temporary directory. A test writes its data, opens a
 * package on the manager, calls load(), and then polls, steps with update(budget) or finishes with
 * flush() before unloading. One resource type has callbacks that count into a shared Recorder, so
 * package state can be checked against what was really loaded, flushed and released. The load
 * callback runs off the test's thread, hence the mutex and atomics there. Packages keep using the
 * manager they were built on, so they must be gone before the fixture restarts it.
 */
#include "resource/resource_package.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/thread_registry.h"
#include "log_recorder.h"
#include "resource/bundle_name.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/exploded_database.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_package_group.h"
#include "resource/resource_package_part.h"
#include "resource/stream_reader.h"
#include "support/bytes_of.h"
#include "writers/bundle_writer.h"
#include "writers/exploded_database_writer.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "support/wait_until.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ironfern {
namespace resource_package_test {

constexpr u64 TYPE = 0x1111222233334444ull;
const u64 PACKAGE_TYPE = IdString64("package").id;
const u32 PACKAGE_ID = IdString32("boot").id;

using test::bytes_of;

// Records the callbacks of TYPE. Loaded data is a NUL-terminated copy of the bytes.
struct Recorder {
    // Guards the three maps below, which the callbacks change while the test thread may be reading
    // them.
    std::mutex mutex;
    // Loads are keyed by the requested name, but flushes and unloads by the hash of the loaded
    // text. The keys agree only when a resource's bytes are its own name: "shared" holding
    // "patch1" is counted as loaded under "shared" and as unloaded under "patch1".
    std::map<u64, u32> loads, flushes, unloads;
    // A load of slow_name waits for release_slow.
    u64 slow_name = 0;
    // Handshake with the test thread: the load sets slow_entered once it is held up, and the test
    // sets release_slow to let it go on.
    std::atomic<bool> slow_entered{false};
    std::atomic<bool> release_slow{false};

    // Pass one of this Recorder's own maps, since the lock taken is this object's. A name not seen
    // yet is inserted with zero, so the answer is 0 and not an error.
    u32 count(std::map<u64, u32> &counts, u64 name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return counts[name];
    }
    u32 total(std::map<u64, u32> &counts)
    {
        std::lock_guard<std::mutex> lock(mutex);
        u32 n = 0;
        for (auto &entry : counts)
            n += entry.second;
        return n;
    }

    // The user pointer is the Recorder that start() stored in the type record. The load is counted
    // on entry, before any waiting, so a load that is held up already shows in loads.
    static void *load(void *user, u64 name, StreamReader &reader, Allocator &allocator, void *)
    {
        Recorder &self = *static_cast<Recorder *>(user);
        {
            // The lock ends with this scope. Held through the wait below, it would block count(),
            // total() and the other callbacks until the release.
            std::lock_guard<std::mutex> lock(self.mutex);
            ++self.loads[name];
        }
        if (name == self.slow_name) {
            self.slow_entered = true;
            test::wait_until([&] { return self.release_slow.load(); });
        }
        const u32 size = u32(reader.size());
        // One byte more than the resource holds, for the terminator: "old" takes 4 bytes. The
        // other callbacks and text_of() read the data as a C string and depend on it.
        char *data = static_cast<char *>(allocator.allocate(size + 1, 4).pointer);
        reader.read_bytes(data, size);
        data[size] = 0;
        return data;
    }
    static void unload(void *user, void *data, Allocator &allocator, void *)
    {
        Recorder &self = *static_cast<Recorder *>(user);
        {
            std::lock_guard<std::mutex> lock(self.mutex);
            // The callback gets no name, so the name is found again by hashing the text. This has
            // to come before the block is deallocated.
            ++self.unloads[IdString64(static_cast<char *>(data)).id];
        }
        allocator.deallocate(data);
    }
    static void on_flush(void *user, void *data, ResourceManager &)
    {
        Recorder &self = *static_cast<Recorder *>(user);
        std::lock_guard<std::mutex> lock(self.mutex);
        ++self.flushes[IdString64(static_cast<char *>(data)).id];
    }
};

// The context must point to an int that outlives the package's use of the callback; the tests pass
// a local counter.
void count_callback(void *context)
{
    ++*static_cast<int *>(context);
}

// A manager over a loader with or without a development database; bundles go to the directory's root.
struct PackageFixture : ::testing::Test {
    // Declaration order matters here: the registry is built on thread_allocator and file_system on
    // the directory's path, so each must follow what it uses.
    ProxyAllocator thread_allocator{"test_threads", *default_allocator(), 1};
    ThreadRegistry registry{thread_allocator, "main"};
    test::TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    Recorder recorder;
    test::TestAllocator allocator{"test_packages"};
    // Null unless use_database() has run; start() then builds a loader without a development
    // database.
    std::unique_ptr<ExplodedDatabase> database;
    std::unique_ptr<ResourceLoader> loader;
    std::unique_ptr<ResourceManager> manager;

    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    // Expects database to be set already if one is wanted, because the loader takes the pointer at
    // construction. The type is registered anew each time, as its record belongs to the new
    // manager.
    void start()
    {
        loader = std::make_unique<ResourceLoader>(registry, database.get());
        manager = std::make_unique<ResourceManager>(*loader);
        ResourceTypeRecord *record = manager->register_type(TYPE);
        record->user_data = &recorder;
        record->load = &Recorder::load;
        record->unload = &Recorder::unload;
        record->on_flush = &Recorder::on_flush;
        manager->register_type(PACKAGE_TYPE);
    }
    // Tears down in the reverse order of use: the manager refers to the loader, and the loader was
    // given the database pointer.
    void stop()
    {
        manager.reset();
        loader.reset();
        database.reset();
    }
    // Restarts over a development database holding what writer has.
    void use_database(const test::ExplodedDatabaseWriter &writer)
    {
        // The old loader and manager must go before their database is replaced. Any package still
        // built on the old manager would be left with a dangling reference, so callers create
        // packages after this call.
        stop();
        ASSERT_TRUE(writer.write(directory / "db", 1));
        db_file_system = std::make_unique<DiskFileSystem>((directory / "db").c_str());
        database = std::make_unique<ExplodedDatabase>(*db_file_system, thread_allocator);
        start();
    }
    // Declared after database and so destroyed before it, although the database was built on it.
    // stop() in TearDown() has dropped the database by then, which is what makes this order work.
    std::unique_ptr<DiskFileSystem> db_file_system;

    // A resource's bytes name it, so the data tells which bundle it came from.
    static std::vector<u8> data(const std::string &name) { return bytes_of(name); }
    static u64 id(const std::string &name) { return IdString64(name.c_str()).id; }

    // A negative patch writes the base bundle; 0 and up write that numbered patch. An existing
    // manager is needed, since the file name comes from its resolve_name().
    void write_bundle(u64 package_name, i32 patch, const test::BundleWriter &writer)
    {
        char name[BUNDLE_NAME_CAPACITY];
        if (patch < 0)
            bundle_name(manager->resolve_name(PACKAGE_TYPE, package_name), name);
        else
            bundle_patch_name(manager->resolve_name(PACKAGE_TYPE, package_name), u32(patch), name);
        ASSERT_TRUE(test::write_whole_file(directory / name, writer.bundle()));
    }
    std::string text_of(u64 name)
    {
        const char *text = static_cast<const char *>(manager->get(TYPE, name));
        return text ? text : "<null>";
    }
    // How many references the manager holds: unloads by hand until one is refused.
    u32 drain_references(u64 name)
    {
        // This uses up the references it counts, including those packages believe they hold, so it
        // belongs after the other checks on that resource. Testing is_loaded() first ends the loop
        // without an unload of something already gone.
        u32 n = 0;
        while (manager->is_loaded(TYPE, name) && manager->unload(TYPE, name, nullptr))
            ++n;
        return n;
    }
    // A bundle package of the named resources (each resource's bytes are its name).
    std::unique_ptr<ResourcePackage> bundle_package(const std::string &package, const std::vector<std::string> &names)
    {
        // The bundle file is written before open_bundles() looks for it. The package comes back
        // open but not loaded, so the caller chooses how to load it.
        test::BundleWriter writer;
        for (const std::string &name : names)
            writer.resource(TYPE, id(name), data(name));
        write_bundle(id(package), -1, writer);
        auto made = std::make_unique<ResourcePackage>(allocator, *manager, PACKAGE_ID);
        made->open_bundles(file_system, id(package), nullptr);
        return made;
    }
};

TEST_F(PackageFixture, PatchesComeNewestFirstAndTheNewestCopyWinsWithAReferencePerPart)
{
    const u64 boot = id("boot");
    write_bundle(boot, -1, test::BundleWriter().resource(TYPE, id("shared"), data("base")).resource(TYPE, id("old"),
                                                                                                    data("old")));
    write_bundle(boot, 0, test::BundleWriter().resource(TYPE, id("shared"), data("patch0")));
    write_bundle(boot, 1, test::BundleWriter().resource(TYPE, id("shared"), data("patch1")));
    // Patch 2 is missing, so patch 3 is never looked at.
    write_bundle(boot, 3, test::BundleWriter().resource(TYPE, id("shared"), data("patch3")));

    ResourcePackage package(allocator, *manager, PACKAGE_ID);
    package.open_bundles(file_system, boot, nullptr);
    // Patches 0 and 1 and the base make three parts, in the order patch 1, patch 0, base.
    ASSERT_EQ(package.part_count(), 3u);
    char name[BUNDLE_NAME_CAPACITY];
    bundle_patch_name(boot, 1, name);
    EXPECT_STREQ(package.part(0)->bundle_reader()->bundle_path(), name);
    bundle_patch_name(boot, 0, name);
    EXPECT_STREQ(package.part(1)->bundle_reader()->bundle_path(), name);
    bundle_name(boot, name);
    EXPECT_STREQ(package.part(2)->bundle_reader()->bundle_path(), name);
    char stream[BUNDLE_NAME_CAPACITY];
    bundle_stream_name(name, stream);
    EXPECT_STREQ(package.part(2)->bundle_reader()->stream_path(), stream);

    package.load();
    package.flush();
    EXPECT_TRUE(package.is_done());
    EXPECT_EQ(text_of(id("shared")), "patch1");
    EXPECT_EQ(text_of(id("old")), "old");
    EXPECT_EQ(recorder.count(recorder.loads, id("shared")), 1u) << "later parts skip what is loaded";
    // All three parts contain "shared". It was loaded once, yet each part took its own reference,
    // which gives 3.
    EXPECT_EQ(drain_references(id("shared")), 3u);
}

TEST_F(PackageFixture, HasLoadedTurnsTrueByPollingAndFlushFinishesOnce)
{
    auto package = bundle_package("boot", {"a", "b", "c"});
    // Must exist before the load completes, because the "Loaded" line checked at the end is
    // collected through it.
    resource_test::LogRecorder log;
    int callbacks = 0;
    package->add_callback(&callbacks, &count_callback);
    // Set before load() is called: the load callback reads slow_name without a lock.
    recorder.slow_name = id("b");
    package->load();
    EXPECT_FALSE(package->has_loaded());
    // Polling takes the index and requests the resources; held up by the slow load, it cannot finish yet.
    ASSERT_TRUE(test::wait_until([&] {
        // Both calls are needed to make progress: update() moves the manager on, and has_loaded()
        // moves the package on as well as reporting its state.
        manager->update();
        EXPECT_FALSE(package->has_loaded());
        return recorder.slow_entered.load();
    }));
    manager->update();
    EXPECT_FALSE(package->has_loaded());
    recorder.release_slow = true;
    ASSERT_TRUE(test::wait_until([&] {
        manager->update();
        return package->has_loaded();
    }));
    // Loaded is not yet done. With all three resources in memory, neither the flush callbacks nor
    // the completion callback have run; they wait for flush().
    EXPECT_FALSE(package->is_done());
    EXPECT_EQ(recorder.total(recorder.flushes), 0u);
    EXPECT_EQ(callbacks, 0);

    package->flush();
    package->flush();
    EXPECT_TRUE(package->is_done());
    for (const char *name : {"a", "b", "c"})
        EXPECT_EQ(recorder.count(recorder.flushes, id(name)), 1u) << name;
    EXPECT_EQ(callbacks, 1);
    // The log line names the package by its formatted 32-bit id, so the expected prefix is built
    // from PACKAGE_ID in the same way.
    const std::string prefix = std::string("Loaded `") + format_id32(IdString32::from_id(PACKAGE_ID)) + "` in ";
    int lines = 0;
    // rfind with position 0 matches only at the start of the text, which makes it a prefix test.
    // The elapsed time varies, so only the word after it is looked for.
    for (const auto &message : log.messages())
        lines += message.category == "ResourcePackage" && message.level == LogLevel::Info &&
                 message.text.rfind(prefix, 0) == 0 && message.text.find(" seconds") != std::string::npos;
    // One line although flush() was called twice: the second call finds the package already done.
    EXPECT_EQ(lines, 1);
}

TEST_F(PackageFixture, FlushBeforeLoadChangesNothingAndALaterLoadStillLoads)
{
    auto package = bundle_package("boot", {"a", "b"});
    int callbacks = 0;
    package->add_callback(&callbacks, &count_callback);
    package->flush();
    EXPECT_FALSE(package->is_done()) << "nothing was loaded, so nothing is done";
    EXPECT_FALSE(package->has_loaded());
    EXPECT_EQ(callbacks, 0);

    package->load();
    package->flush();
    EXPECT_TRUE(package->is_done());
    EXPECT_EQ(text_of(id("a")), "a");
    EXPECT_EQ(text_of(id("b")), "b");
    EXPECT_EQ(callbacks, 1);

    // Likewise after an unload: the flush waits for nothing and the next load brings everything back.
    package->unload();
    package->flush();
    EXPECT_FALSE(package->is_done());
    EXPECT_EQ(text_of(id("a")), "<null>");
    package->load();
    package->flush();
    EXPECT_EQ(text_of(id("b")), "b");
    // The callback stays registered across the unload and runs once per completed load; the two
    // flushes with nothing loading add nothing.
    EXPECT_EQ(callbacks, 2);
}

TEST_F(PackageFixture, UpdateWithBudgetOneTakesTwoStepsPerResource)
{
    struct Case {
        const char *what;
        bool loose;
        u32 count;
    };
    const Case cases[] = {
        {"a bundle part reads its index in the first step", false, 3},
        {"a loose part requests from the data source", true, 3},
        {"a single resource: requested, then flushed", false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> names;
        // The case's text is part of each name, so names differ between cases and the flush counts
        // in the shared Recorder start from zero for each case.
        for (u32 i = 0; i < c.count; ++i)
            names.push_back(std::string(c.what) + std::to_string(i));
        std::unique_ptr<ResourcePackage> package;
        if (c.loose) {
            test::ExplodedDatabaseWriter writer;
            test::BundleWriter listing;
            for (const std::string &name : names) {
                writer.resource(TYPE, id(name), data(name));
                // The listing only names the resources, hence the empty bytes. Their data goes
                // into the database through writer.
                listing.resource(TYPE, id(name), {});
            }
            writer.resource(PACKAGE_TYPE, id("loose"), listing.listing());
            // Replaces the manager, so it must come before the package is constructed on it. The
            // database stays attached for the bundle case that follows.
            use_database(writer);
            package = std::make_unique<ResourcePackage>(allocator, *manager, PACKAGE_ID);
            ASSERT_TRUE(package->open_package_resource(id("loose")));
        } else {
            package = bundle_package(c.what, names);
        }
        int callbacks = 0;
        package->add_callback(&callbacks, &count_callback);
        // Each resource counts twice, once for its request and once for its flush: 3 resources
        // give a total of 6, a single one gives 2.
        const i32 total = i32(2 * c.count);
        std::vector<i32> done;
        // The limit of 100 steps turns a package that never finishes into a failed size check
        // instead of an endless loop.
        while (!package->is_done() && done.size() < 100) {
            ResourcePackageProgress progress = package->update(1);
            EXPECT_EQ(progress.total, total);
            done.push_back(progress.done);
            // The callback must come within the very step that brings done up to total, neither
            // earlier nor one update later.
            EXPECT_EQ(callbacks, progress.done == total ? 1 : 0);
        }
        ASSERT_EQ(done.size(), size_t(total));
        // With a budget of 1, done grows by exactly one per call: 1, 2, 3, 4, 5, 6 for three
        // resources. Index reading and waiting therefore cost no visible steps.
        for (i32 i = 0; i < total; ++i)
            EXPECT_EQ(done[i], i + 1);
        // Updating a finished package repeats the final progress and does not run the callback
        // again.
        EXPECT_EQ(package->update(1).done, total);
        EXPECT_EQ(callbacks, 1);
        for (const std::string &name : names) {
            EXPECT_EQ(text_of(id(name)), name);
            EXPECT_EQ(recorder.count(recorder.flushes, id(name)), 1u);
        }
        // Unloaded, the package is not done, and its progress must not say it is.
        package->unload();
        ASSERT_FALSE(package->is_done());
        for (i32 budget : {0, 1}) {
            ResourcePackageProgress after = package->update(budget);
            EXPECT_LT(after.done, after.total) << "budget " << budget;
        }
        package.reset();
        for (const std::string &name : names)
            EXPECT_FALSE(manager->is_loaded(TYPE, id(name))) << "a flushed package unloads when destroyed";
    }
}

// The part's loads wait behind a fence that is not brought in, so unload finds them all still queued.
TEST_F(PackageFixture, UnloadWhileLoadingCancelsQueuedLoadsAndReleasesOnlyWhatArrived)
{
    // Holds a reference to "shared" from outside, so that a release too many by the package under
    // test would show.
    auto other = bundle_package("other", {"shared"});
    other->load();
    other->flush();

    test::BundleWriter arrived, queued;
    arrived.resource(TYPE, id("arrived"), data("arrived"));
    queued.resource(TYPE, id("shared"), data("shared")).resource(TYPE, id("queued"), data("queued"));
    // Two separate bundles become two parts, so one can be fully loaded while the other is still
    // waiting.
    write_bundle(id("first"), -1, arrived);
    write_bundle(id("second"), -1, queued);
    ResourcePackage package(allocator, *manager, PACKAGE_ID);
    char name[BUNDLE_NAME_CAPACITY];
    bundle_name(id("first"), name);
    package.add_bundle_part(file_system, name);
    bundle_name(id("second"), name);
    package.add_bundle_part(file_system, name);

    package.part(0)->load();
    package.part(0)->flush();
    package.part(1)->load();
    // Waits for the newest fence issued so far, then inserts another that nothing here waits for.
    // What part 1 requests from now on stays queued behind that one.
    manager->wait_for_fence(manager->fences_issued() - 1);
    manager->insert_fence();
    // This call also advances the part: it takes the index and requests the resources, which is
    // why the state is LOADING on the next line.
    EXPECT_FALSE(package.part(1)->has_loaded());
    ASSERT_EQ(package.part(1)->state(), ResourcePackagePart::LOADING);

    package.unload();
    // The queued load was cancelled before its callback ran, whereas "arrived" had been loaded and
    // so is unloaded exactly once.
    EXPECT_EQ(recorder.count(recorder.loads, id("queued")), 0u);
    EXPECT_FALSE(manager->is_loaded(TYPE, id("queued")));
    EXPECT_FALSE(manager->is_loaded(TYPE, id("arrived")));
    EXPECT_EQ(recorder.count(recorder.unloads, id("arrived")), 1u);
    EXPECT_EQ(drain_references(id("shared")), 1u) << "the other package's reference is left alone";
    other->unload();
}

TEST_F(PackageFixture, APartThatNeverStartedReleasesNothing)
{
    // Both packages name "x", but only holder loads it. A stray release by idle would therefore
    // take holder's reference.
    auto holder = bundle_package("holder", {"x"});
    holder->load();
    holder->flush();
    {
        auto idle = bundle_package("idle", {"x"});
        idle->unload();
        EXPECT_TRUE(manager->is_loaded(TYPE, id("x")));
        // Destroyed without ever loading: closes its reader and releases nothing either.
    }
    // Checked after idle is destroyed, so it covers both its unload() and its destructor: holder's
    // single reference is left.
    EXPECT_EQ(drain_references(id("x")), 1u);
}

// Requests in flight point at the part's bundle reader: destroying the package must settle them first.
TEST_F(PackageFixture, APackageDestroyedWhileLoadingReleasesWhatItLoaded)
{
    // Zero, one or two polls stop the load at different stages, from just started to resources
    // requested or arrived.
    for (int polls = 0; polls < 3; ++polls) {
        SCOPED_TRACE(polls);
        auto package = bundle_package("boot", {"a", "b", "c"});
        package->load();
        for (int i = 0; i < polls; ++i) {
            manager->update();
            package->has_loaded();
        }
        package.reset();
        // Settles what the manager still has outstanding, so the checks below see the final state.
        manager->flush();
        for (const char *name : {"a", "b", "c"})
            EXPECT_FALSE(manager->is_loaded(TYPE, id(name))) << name;
    }
    // The two totals are compared with each other, not with a fixed number, because how many loads
    // ran before each destruction depends on timing.
    EXPECT_EQ(recorder.total(recorder.loads), recorder.total(recorder.unloads));
}

TEST_F(PackageFixture, UnloadedPackagesLoadAgainWithTheSameResources)
{
    auto package = bundle_package("boot", {"a", "b"});
    int callbacks = 0;
    package->add_callback(&callbacks, &count_callback);
    for (int round = 0; round < 2; ++round) {
        package->load();
        package->flush();
        // Still 2 in the second round: the part's list does not grow by another copy when the
        // package is loaded again.
        EXPECT_EQ(package->part(0)->resources().size(), 2u);
        EXPECT_EQ(text_of(id("b")), "b");
        package->unload();
        EXPECT_FALSE(manager->is_loaded(TYPE, id("a")));
    }
    EXPECT_EQ(callbacks, 2);
    // Two resources over two rounds give 4 loads, so the second round really loads again; the
    // matching unloads show that nothing is kept in between.
    EXPECT_EQ(recorder.total(recorder.loads), 4u);
    EXPECT_EQ(recorder.total(recorder.unloads), 4u);
}

TEST_F(PackageFixture, TheGroupListsLoadedResourcesSortedAndOnce)
{
    auto first = bundle_package("first", {"z", "shared", "a"});
    auto second = bundle_package("second", {"shared", "m"});
    ResourcePackageGroup group(allocator);
    group.add(first.get());
    group.add(second.get());
    while (!group.is_done())
        group.update(1);
    EXPECT_TRUE(group.has_loaded());
    ResourcePackageProgress progress = group.update(1);
    // Three and two resources at two steps each make 10. "shared" is counted in both packages
    // here, although the listing below gives it once.
    EXPECT_EQ(progress.done, 10);
    EXPECT_EQ(progress.total, 10);

    Array<PackageResourceName> listed(allocator);
    // A marker entry that must survive, as loaded_resources() is expected to append to the array.
    listed.push_back({1, 1});
    group.loaded_resources(listed);
    std::vector<std::pair<u64, u64>> expected;
    for (const char *name : {"a", "m", "shared", "z"})
        expected.push_back({TYPE, id(name)});
    // The order is by type and then by hashed name, so it need not be alphabetical.
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(listed.size(), 1 + expected.size());
    EXPECT_EQ(listed[0].type, 1u) << "what the caller had is kept";
    for (u32 i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(listed[i + 1].type, expected[i].first);
        EXPECT_EQ(listed[i + 1].name, expected[i].second);
    }
    listed.set_capacity(0);

    group.remove(first.get());
    EXPECT_EQ(group.size(), 1u);
    EXPECT_EQ(group.package(0), second.get());
    // The first package has left the group, so this releases only the second one. "shared" stays
    // loaded through the first package's reference until that is unloaded too.
    group.unload();
    EXPECT_TRUE(manager->is_loaded(TYPE, id("shared")));
    first->unload();
    EXPECT_FALSE(manager->is_loaded(TYPE, id("shared")));
}

TEST_F(PackageFixture, AMissingPackageCompletesEmptyWithAnErrorNamingIt)
{
    struct Case {
        const char *what;
        bool database;
        // The bytes of the "package" resource in database mode; none: the resource is absent.
        std::vector<u8> listing;
        // Tells an absent package resource from one that is present but empty, since listing has
        // no bytes in both cases.
        bool has_resource;
        // Text the error must contain.
        std::string names;
    };
    char missing_bundle[BUNDLE_NAME_CAPACITY];
    bundle_name(id("nowhere"), missing_bundle);
    std::vector<u8> lying = test::BundleWriter().resource(TYPE, id("a"), {}).listing();
    // Overwrites the low byte of the listing's count: it now claims 200 resources while holding
    // one, and the expected error quotes that number.
    lying[4] = 200;
    const Case cases[] = {
        {"bundle mode, no bundle file", false, {}, false, missing_bundle},
        {"database mode, no package resource", true, {}, false, format_id64(IdString64("nowhere"))},
        {"database mode, a listing that counts more than it holds", true, lying, true, "200 resources"},
        {"database mode, an empty package resource", true, {}, true, "0 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.database) {
            test::ExplodedDatabaseWriter writer;
            writer.resource(TYPE, id("a"), data("a"));
            if (c.has_resource)
                writer.resource(PACKAGE_TYPE, id("nowhere"), c.listing);
            use_database(writer);
        }
        // Starts recording before the package is opened, so errors from opening and from loading
        // are both caught.
        resource_test::LogRecorder log;
        ResourcePackage package(allocator, *manager, PACKAGE_ID);
        if (c.database)
            EXPECT_FALSE(package.open_package_resource(id("nowhere")));
        else
            package.open_bundles(file_system, id("nowhere"), nullptr);
        int callbacks = 0;
        package.add_callback(&callbacks, &count_callback);
        package.load();
        package.flush();
        // A package that could not be opened still completes, with a total of 0 and its callback
        // run once, so code waiting on it is not left hanging.
        EXPECT_TRUE(package.is_done());
        EXPECT_EQ(package.update(1).total, 0);
        EXPECT_EQ(callbacks, 1);
        bool named = false;
        for (const auto &message : log.messages())
            named = named || (message.level == LogLevel::Error && message.category == "ResourcePackage" &&
                              message.text.find(c.names) != std::string::npos);
        EXPECT_TRUE(named) << "no ResourcePackage error mentions " << c.names;
        EXPECT_FALSE(manager->is_loaded(PACKAGE_TYPE, id("nowhere")));
    }
}

TEST_F(PackageFixture, ALooseResourceTheDataLacksIsWarnedAboutAndSkipped)
{
    test::ExplodedDatabaseWriter writer;
    writer.resource(TYPE, id("here"), data("here"));
    // "gone" is listed before "here" and is not in the database, so loading has to carry on past
    // the missing entry to reach the second one.
    writer.resource(PACKAGE_TYPE, id("loose"),
                    test::BundleWriter().resource(TYPE, id("gone"), {}).resource(TYPE, id("here"), {}).listing());
    use_database(writer);
    resource_test::LogRecorder log;
    ResourcePackage package(allocator, *manager, PACKAGE_ID);
    ASSERT_TRUE(package.open_package_resource(id("loose")));
    EXPECT_FALSE(manager->is_loaded(PACKAGE_TYPE, id("loose"))) << "the package resource is unloaded again";
    package.load();
    package.flush();
    EXPECT_TRUE(package.is_done());
    EXPECT_EQ(text_of(id("here")), "here");
    bool warned = false;
    // The warning is compared whole, with type and name both written as formatted 64-bit ids.
    const std::string expected = std::string("Failed loading ") + format_id64(IdString64::from_id(TYPE)) +
                                 " named `" + format_id64(IdString64("gone")) + "`";
    for (const auto &message : log.messages())
        warned = warned || (message.level == LogLevel::Warning && message.text == expected);
    EXPECT_TRUE(warned);
    package.unload();
    EXPECT_FALSE(manager->is_loaded(TYPE, id("here")));
}

// Eight threads look resources up while the main thread loads, flushes and unloads packages for ten seconds: a
// resource of the package that stays loaded is always found with its bytes; one of the package that comes and goes
// is looked up too, but its data may be freed as soon as the lookup returns, so only the kept ones are read.
TEST_F(PackageFixture, LookupsFromEightThreadsWhileTheMainThreadLoadsAndUnloadsPackages)
{
    std::vector<std::string> kept_names, churn_names;
    for (int i = 0; i < 16; ++i) {
        kept_names.push_back("kept_" + std::to_string(i));
        churn_names.push_back("churn_" + std::to_string(i));
    }
    auto kept = bundle_package("kept", kept_names);
    auto churn = bundle_package("churn", churn_names);
    kept->load();
    kept->flush();

    std::atomic<bool> stop{false};
    std::atomic<u64> lookups{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            // Each thread starts at a different place in the sequence. Thread 1 starts at 7, which
            // is odd and so picks churn_3 (7 / 2 = 3); the next step, 8, picks kept_4.
            u32 i = u32(t) * 7;
            while (!stop.load(std::memory_order_relaxed)) {
                const bool from_kept = (i & 1) == 0;
                const std::string &name = from_kept ? kept_names[(i / 2) % 16] : churn_names[(i / 2) % 16];
                const char *text = static_cast<const char *>(manager->get(TYPE, id(name)));
                const bool loaded = manager->is_loaded(TYPE, id(name));
                const bool can_get = manager->can_get(TYPE, id(name));
                // The order of the tests matters: from_kept keeps churn data from being read at
                // all, and the null test comes before the string comparison.
                if (from_kept && (!text || name != text || !loaded || !can_get))
                    wrong.fetch_add(1, std::memory_order_relaxed);
                lookups.fetch_add(1, std::memory_order_relaxed);
                ++i;
            }
        });

    set_log_silenced(true); // a lookup of an unloaded churn resource is warned about
    u32 rounds = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs at least three rounds even if they take longer than the ten seconds.
    while (std::chrono::steady_clock::now() < end || rounds < 3) {
        churn->load();
        churn->flush();
        manager->update();
        churn->unload();
        ++rounds;
    }
    // The readers must be joined before logging is restored and before kept is unloaded; a lookup
    // still running would otherwise log a warning or count a missing kept resource as wrong.
    stop = true;
    for (std::thread &t : readers)
        t.join();
    set_log_silenced(false);
    kept->unload();

    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(lookups.load(), 0u);
    // The 16 kept resources load once and the 16 churn resources once per round, so 3 rounds would
    // give 64. Unloads match because kept was released just above.
    EXPECT_EQ(recorder.total(recorder.loads), 16u + 16u * rounds);
    EXPECT_EQ(recorder.total(recorder.unloads), 16u + 16u * rounds);
}

} // namespace resource_package_test
} // namespace ironfern
