/*
 * Tests the thread registry through its whole cycle: a thread is created under a name, looked up
 * by id or by id hash, joined, and gone from the records. Most tests use the fixture's registry,
 * whose single standing record is the test's own thread, named "main"; a count of 1 therefore
 * means nothing was left over. Tests that must observe a live thread park it in a shared entry
 * function, wait for its started flag, look, then set release and join. The last tests cover state
 * held per thread: scratch pools, context slots and thread indices.
 */
#include "foundation/thread_registry.h"

#include "foundation/temp_allocator.h"
#include "foundation/thread_context.h"
#include "support/wait_until.h"
#include "threading_fixture.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

// Works only while the thread is alive: once its /proc entry is gone the open fails, getline reads
// nothing and the result is "", the same as for an empty name.
std::string kernel_thread_name(u32 thread_id)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(thread_id) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Entry that holds its thread until released, noting what it saw on its own thread.
struct Held {
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    // This and main_thread are plain fields, written before started is set. Read them only after
    // seeing started true, or the read races with the thread.
    std::string own_name;
    // Starts as true so that a later false proves the entry really stored its answer.
    bool main_thread = true;
};

void held_entry(void *context)
{
    Held *held = static_cast<Held *>(context);
    held->own_name = current_thread_name();
    held->main_thread = is_main_thread(true);
    held->started = true;
    while (!held->release.load())
        std::this_thread::yield();
}

void return_at_once(void *) {}

using ThreadRegistryTest = test::ThreadingTest;

TEST_F(ThreadRegistryTest, ThreadWhoseEntryReturnsAtOnceIsRemovedAndStaysJoinable)
{
    m_registry.join(m_registry.create_thread("warm-up", return_at_once, nullptr, THREAD_PRIORITY_NORMAL, 0));
    // The baseline is taken after one complete create and join, so blocks that remain after a
    // first thread are not mistaken for a leak in the loop.
    const u64 blocks_before = m_allocator.live_blocks();
    for (int i = 0; i < 20; ++i) {
        const u32 id = m_registry.create_thread("quick", return_at_once, nullptr, THREAD_PRIORITY_NORMAL, 0);
        ASSERT_NE(id, 0u);
        m_registry.join(id);
        EXPECT_FALSE(m_registry.is_registered(id));
        // An unknown id gives an empty string, not null, so the result can be printed or compared
        // without a check.
        EXPECT_STREQ(m_registry.thread_name(id), "");
        m_registry.join(id); // again, after the record is gone: at once
    }
    EXPECT_EQ(m_registry.record_count(), 1u);
    EXPECT_EQ(m_allocator.live_blocks(), blocks_before) << "every ended thread's record and name were freed";
}

TEST_F(ThreadRegistryTest, SeveralThreadsJoinOneThreadThatEndsLater)
{
    Held held;
    const u32 id = m_registry.create_thread("joined by many", held_entry, &held, THREAD_PRIORITY_NORMAL, 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(test::wait_until([&] { return held.started.load(); }));
    EXPECT_TRUE(m_registry.is_registered(id));

    std::atomic<int> joined{0};
    std::vector<std::thread> joiners;
    for (int i = 0; i < 3; ++i)
        joiners.emplace_back([&] {
            m_registry.join(id);
            joined.fetch_add(1);
        });
    // Holds whether or not the joiners have reached join yet, since the thread cannot end before
    // release is set. Only a join that returns too early could break it.
    EXPECT_EQ(joined.load(), 0);
    held.release = true;
    for (std::thread &t : joiners)
        t.join();
    EXPECT_EQ(joined.load(), 3);
    EXPECT_FALSE(m_registry.is_registered(id));
}

TEST_F(ThreadRegistryTest, NamesReachTheKernelCutAndTheRegistryWhole)
{
    struct Case {
        const char *name;
        const char *kernel_name;
    };
    const Case cases[] = {
        {"thread pool worker", "thread pool wor"}, // the kernel keeps 15 bytes
        {"resource_loader", "resource_loader"},    // exactly 15
        {"", ""},                                  // an empty name stays empty everywhere
    };
    // current_thread_name looks in the process-wide registry and gives "" without one, so this
    // must be set before any held thread starts and asks for its name.
    set_thread_registry(&m_registry);
    for (const Case &c : cases) {
        Held held;
        const u32 id = m_registry.create_thread(c.name, held_entry, &held, THREAD_PRIORITY_NORMAL, 0);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(test::wait_until([&] { return held.started.load(); }));
        EXPECT_EQ(kernel_thread_name(id), c.kernel_name);
        EXPECT_STREQ(m_registry.thread_name(id), c.name);
        EXPECT_STREQ(m_registry.thread_name_by_hash(thread_id_hash(id)), c.name);
        EXPECT_EQ(held.own_name, c.name) << "current_thread_name on the thread itself";
        EXPECT_FALSE(held.main_thread);
        // The thread spins on held, which lives in this loop round: release must come before join,
        // or join never returns, and join must come before held is destroyed.
        held.release = true;
        m_registry.join(id);
    }
    set_thread_registry(nullptr);
}

TEST_F(ThreadRegistryTest, IdHashIsMurmurOfTheFourIdBytes)
{
    // MurmurHash2 of 4 bytes, seed 0, written out: an independent oracle for the key of thread_name_by_hash.
    auto murmur4 = [](u32 k) {
        const u32 m = 0x5bd1e995u;
        // Seed 0 xor length 4. Four bytes make exactly one mixing round and leave no tail bytes,
        // so the final shifts follow directly.
        u32 h = 0 ^ 4;
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
        h ^= h >> 13;
        h *= m;
        h ^= h >> 15;
        return h;
    };
    for (u32 id : {1u, 4242u, 0x7fffffffu})
        EXPECT_EQ(thread_id_hash(id), murmur4(id)) << id;
    EXPECT_STREQ(m_registry.thread_name_by_hash(thread_id_hash(current_thread_id())), "main");
    EXPECT_STREQ(m_registry.thread_name_by_hash(12345), "");
}

TEST_F(ThreadRegistryTest, RefusedCreationIsLoggedAndLeavesNoRecord)
{
    const u64 blocks_before = m_allocator.live_blocks();
    refuse_thread_starts(1);
    bool ran = false;
    const u32 id = m_registry.create_thread(
        "file_queue", [](void *ran) { *static_cast<bool *>(ran) = true; }, &ran, THREAD_PRIORITY_NORMAL, 0);
    EXPECT_EQ(id, 0u);
    // The entry would have set this through its context, so false shows it was not run on the
    // calling thread as a fallback either.
    EXPECT_FALSE(ran);
    EXPECT_EQ(m_registry.record_count(), 1u) << "no record with id 0 may stay behind";
    EXPECT_FALSE(m_registry.is_registered(0));
    const auto logged = errors();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].category, "ThreadRegistry");
    EXPECT_NE(logged[0].text.find("\"file_queue\""), std::string::npos) << logged[0].text;
    EXPECT_EQ(m_allocator.live_blocks(), blocks_before) << "the refused record was freed";
}

TEST_F(ThreadRegistryTest, MainThreadAndNamesWithoutAndWithTheProcessWideRegistry)
{
    EXPECT_STREQ(current_thread_name(), "");
    // Without a registry the argument itself comes back as the answer. With one set, the argument
    // no longer matters: below, the main thread passes false and gets true, and another thread
    // passes true and gets false.
    EXPECT_TRUE(is_main_thread(true));
    EXPECT_FALSE(is_main_thread(false));
    set_thread_registry(&m_registry);
    EXPECT_STREQ(current_thread_name(), "main");
    EXPECT_TRUE(is_main_thread(false));
    bool other_is_main = true;
    std::thread other([&] { other_is_main = is_main_thread(true); });
    other.join();
    EXPECT_FALSE(other_is_main);
    set_thread_registry(nullptr);
    EXPECT_STREQ(current_thread_name(), "");
}

TEST_F(ThreadRegistryTest, RegisteredForeignThreadIsNamedListedAndNotJoinable)
{
    std::atomic<u32> id{0};
    std::atomic<bool> done{false};
    std::thread foreign([&] {
        id = current_thread_id();
        while (!done.load())
            std::this_thread::yield();
    });
    // Zero stands for "not written yet", as no running thread has id 0.
    ASSERT_TRUE(test::wait_until([&] { return id.load() != 0; }));
    m_registry.register_thread(id, "steam_cloud_worker");
    EXPECT_TRUE(m_registry.is_registered(id));
    EXPECT_STREQ(m_registry.thread_name(id), "steam_cloud_worker");
    EXPECT_EQ(kernel_thread_name(id), "steam_cloud_wor");
    m_registry.join(id); // nothing to wait on: returns at once although the thread still runs
    done = true;
    foreign.join();
}

TEST_F(ThreadRegistryTest, DestroyingWithAThreadStillRunningIsCaughtAndWaitsForIt)
{
    // Declared outside the registry's block because the thread still reads it while the registry's
    // destructor waits.
    Held held;
    std::thread releaser([&] {
        // Let the thread end only once the registry has reported it: the registry must wait, not free under it.
        EXPECT_TRUE(test::wait_until([&] { return failed_asserts().size() == 1; }));
        // Reached even if the wait above fails, because EXPECT does not return. Otherwise the
        // destructor would wait for the thread forever.
        held.release = true;
    });
    {
        ThreadRegistry registry(m_locked, "owner");
        ASSERT_NE(registry.create_thread("left running", held_entry, &held, THREAD_PRIORITY_NORMAL, 0), 0u);
        ASSERT_TRUE(test::wait_until([&] { return held.started.load(); }));
    }
    releaser.join();
    const auto logged = errors();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].text.find("\"left running\""), std::string::npos) << logged[0].text;
}

TEST_F(ThreadRegistryTest, JoiningItselfIsCaughtInsteadOfHanging)
{
    struct Context {
        ThreadRegistry *registry;
    } context{&m_registry};
    const u32 id = m_registry.create_thread(
        "self joiner", [](void *c) { static_cast<Context *>(c)->registry->join(current_thread_id()); }, &context,
        THREAD_PRIORITY_NORMAL, 0);
    ASSERT_NE(id, 0u);
    // Returns only once the thread's join on itself has come back, so the assert is already
    // recorded when it is read below.
    m_registry.join(id);
    const auto asserts = failed_asserts();
    ASSERT_EQ(asserts.size(), 1u);
    EXPECT_NE(asserts[0].find("ThreadRegistry"), std::string::npos);
}

TEST_F(ThreadRegistryTest, ThreadScratchMemoryIsReturnedBeforeJoinReturns)
{
    // A difference is compared, not zero, since other threads, this one included, may already own
    // a pool.
    const u32 pools_before = thread_temp_memory_pool_count();
    const u32 id = m_registry.create_thread(
        "scratch user",
        [](void *) {
            TempAllocator scratch;
            Array<char> text(scratch);
            text.resize(4000); // past the inline buffer: the thread's own pool is made
        },
        nullptr, THREAD_PRIORITY_NORMAL, 0);
    ASSERT_NE(id, 0u);
    m_registry.join(id);
    // Read straight after join, with no retry: a pool freed slightly later would still be counted
    // here.
    EXPECT_EQ(thread_temp_memory_pool_count(), pools_before) << "join returned before the thread's clean-up";
}

TEST_F(ThreadRegistryTest, ContextSlotsBelongToTheirThread)
{
    struct Case {
        u32 slot;
        void *pointer;
    };
    int a = 0;
    const Case cases[] = {
        {0, &a},      // first slot
        {8, nullptr}, // null is stored and counts as set (the script environment's slot)
        {9, &a},      // last slot
    };
    for (const Case &c : cases) {
        thread_context_set(c.slot, c.pointer);
        EXPECT_TRUE(thread_context_is_set(c.slot)) << c.slot;
        EXPECT_EQ(thread_context_get(c.slot), c.pointer) << c.slot;
    }
    EXPECT_FALSE(thread_context_is_set(5));
    bool other_set = true;
    // Starts non-null so that the null checked below must have come from the other thread's empty
    // slot.
    void *other_pointer = &a;
    std::thread other([&] {
        other_set = thread_context_is_set(0);
        other_pointer = thread_context_get(0);
    });
    other.join();
    EXPECT_FALSE(other_set);
    EXPECT_EQ(other_pointer, nullptr);

    thread_context_set(10, &a); // out of range: caught, ignored
    EXPECT_FALSE(thread_context_is_set(10));
    EXPECT_EQ(thread_context_get(10), nullptr);
    // One assert for each of the three calls with slot 10: set, is_set and get.
    EXPECT_EQ(failed_asserts().size(), 3u);
}

TEST_F(ThreadRegistryTest, ThreadIndicesAreDenseFromTheLastReset)
{
    reset_thread_index_counter();
    // Filled with -2, which is neither an index nor the -1 of a thread without one, so an element
    // no thread wrote would show. Each thread writes only its own element and the vector never
    // grows, so no lock is needed.
    std::vector<i32> indices(4, -2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&indices, i] {
            EXPECT_EQ(thread_index(), -1) << "no index before the thread takes one";
            assign_thread_index();
            indices[i] = thread_index();
        });
    for (std::thread &t : threads)
        t.join();
    // The threads take indices in whatever order they run, for example 2, 0, 3, 1. Sorted, these
    // must be 0 to 3 without gap or duplicate.
    std::sort(indices.begin(), indices.end());
    EXPECT_EQ(indices, (std::vector<i32>{0, 1, 2, 3}));
}

} // namespace
} // namespace ironfern
