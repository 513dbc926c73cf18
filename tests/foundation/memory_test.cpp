/*
 * Checks the life cycle of the process-wide allocators: start-up must create them, they must hand
 * out memory, and shutdown must leave their accessors null. That state is global, so a passing
 * test that starts memory up also shuts it down, and the next one begins from nothing. Two helpers
 * view the state from both sides: one lists the registry's names, the other demands that no global
 * is set. Further cases cover the scratch pools of threads, repeated start-ups, allocators that
 * outlive shutdown and a start-up that runs out of room.
 */
#include "foundation/memory.h"

#include "foundation/allocator_registry.h"
#include "foundation/generic_allocator.h"
#include "foundation/heap_allocator.h"
#include "foundation/log.h"
#include "foundation/low_address_page_allocator.h"
#include "foundation/page_allocator.h"
#include "foundation/static_allocator.h"
#include "foundation/temp_allocator.h"
#include "foundation/temp_memory_pool.h"
#include "support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ironfern {
namespace memory_test {

std::vector<std::string> registry_names_from_head()
{
    std::vector<std::string> names;
    // With no registry the list stays empty, so a comparison fails in the caller instead of a null
    // pointer being followed.
    if (AllocatorRegistry *registry = allocator_registry())
        registry->for_each([&](Allocator &a) {
            // A std::string must not be built from null, so a placeholder stands in and the entry
            // still counts.
            names.push_back(a.name() ? a.name() : "(unnamed)");
            return true;
        });
    return names;
}

void expect_every_global_null()
{
    // EXPECT and not ASSERT, so one run reports every global that is still set.
    EXPECT_EQ(default_allocator(), nullptr);
    EXPECT_EQ(generic_allocator(), nullptr);
    EXPECT_EQ(page_allocator(), nullptr);
    EXPECT_EQ(system_allocator(), nullptr);
    EXPECT_EQ(slot_allocator(), nullptr);
    EXPECT_EQ(heap_allocator(), nullptr);
    EXPECT_EQ(application_static_allocator(), nullptr);
    EXPECT_EQ(low_address_page_allocator(), nullptr);
    EXPECT_EQ(bootstrap_heap(), nullptr);
    EXPECT_EQ(allocator_registry(), nullptr);
}

TEST(Memory, StartupBuildsTheGlobalsInOrder)
{
    expect_every_global_null();
    memory_startup();
    // The newest entry is at the head, so this reads start-up backwards: page_allocator was listed
    // first, low_address_page_allocator last.
    const std::vector<std::string> expected = {
        "low_address_page_allocator", "generic_slot", "generic_heap", "generic_page", "generic_allocator",
        "application_static_allocator", "heap_allocator", "slot_allocator", "system_allocator", "page_allocator",
    };
    EXPECT_EQ(registry_names_from_head(), expected);
    ASSERT_NE(default_allocator(), nullptr);
    // The cast brings both sides to the base type; the default must be the generic allocator
    // itself, not a second object.
    EXPECT_EQ(default_allocator(), static_cast<Allocator *>(generic_allocator()));
    EXPECT_STREQ(default_allocator()->name(), "generic_allocator");
    ASSERT_NE(bootstrap_heap(), nullptr);
    EXPECT_EQ(bootstrap_heap()->name(), nullptr); // unnamed, so never listed
    EXPECT_EQ(heap_allocator()->first_region().size, 0x200000u);
    EXPECT_EQ(application_static_allocator()->chunk_size(), 0x20000u);
    // The objects of rows 2 to 8 live in the bootstrap heap; the low-address allocator in the generic allocator.
    EXPECT_TRUE(bootstrap_heap()->owns(page_allocator()));
    EXPECT_TRUE(bootstrap_heap()->owns(generic_allocator()));
    EXPECT_FALSE(bootstrap_heap()->owns(low_address_page_allocator()));
    EXPECT_NE(generic_allocator()->allocated_size(low_address_page_allocator()), 0u);
    memory_shutdown();
    expect_every_global_null();
}

TEST(Memory, GlobalsServeBetweenStartupAndShutdown)
{
    memory_startup();
    struct Case {
        const char *what;
        Allocator *allocator;
        u64 size;
    };
    const Case cases[] = {
        {"default, slot-sized", default_allocator(), 24},
        {"default, heap-sized", default_allocator(), 5000},
        {"default, page-sized", default_allocator(), 0x20000},
        {"page", page_allocator(), 1},
        {"application static", application_static_allocator(), 100},
        {"low address", low_address_page_allocator(), 65536},
    };
    for (const Case &c : cases) {
        MemoryBlock block = c.allocator->allocate(c.size, 8);
        ASSERT_NE(block.pointer, nullptr) << c.what;
        std::memset(block.pointer, 0x42, c.size);
        c.allocator->deallocate(block.pointer);
    }
    {
        // Scratch memory overflows into the main thread's pool, whose blocks come from the page allocator.
        TempAllocator temp;
        // Read before the request, so that the growth checked below comes from it. The inner scope
        // destroys temp before memory_shutdown.
        u64 pages_before = page_allocator()->total_allocated();
        void *p = temp.allocate(10000, 16).pointer;
        ASSERT_NE(p, nullptr);
        std::memset(p, 1, 10000);
        EXPECT_GT(page_allocator()->total_allocated(), pages_before);
        EXPECT_EQ(temp.scratch().memory_pool()->block_size(), u64(page_allocator()->page_unit()));
    }
    memory_shutdown();
    expect_every_global_null();
}

TEST(Memory, ShutdownFreesPoolsOfThreadsThatStillRun)
{
    memory_startup();
    std::latch pool_made(1);
    std::latch shutdown_done(1);
    std::thread worker([&] {
        {
            // This scope ends temp before the latch is counted down, so shutdown meets a pool with
            // no live TempAllocator using it.
            TempAllocator temp;
            temp.allocate(5000, 4);
        }
        pool_made.count_down();
        // Holds the thread alive through shutdown; if it ended sooner, its own exit would free the
        // pool and this case would go untested.
        shutdown_done.wait();
    });
    pool_made.wait();
    // The one pool is the worker's: it outlasts its TempAllocator, and this thread makes none
    // here.
    EXPECT_EQ(thread_temp_memory_pool_count(), 1u);
    memory_shutdown();
    EXPECT_EQ(thread_temp_memory_pool_count(), 0u);
    shutdown_done.count_down();
    worker.join(); // the worker's end must not touch its pool again
    expect_every_global_null();
}

TEST(Memory, ThreadThatEndedLeavesNoPool)
{
    memory_startup();
    for (int i = 0; i < 10; ++i)
        std::thread([] {
            TempAllocator temp;
            ASSERT_NE(temp.allocate(5000, 4).pointer, nullptr);
        }).join();
    // Read before memory_shutdown, which brings the count to 0 by itself. The ten threads run one
    // after another; pools left behind would add up here.
    EXPECT_EQ(thread_temp_memory_pool_count(), 0u);
    memory_shutdown();
}

TEST(Memory, StartsAgainAfterShutdown)
{
    for (int round = 0; round < 3; ++round) {
        memory_startup();
        ASSERT_NE(default_allocator(), nullptr) << round;
        // Ten is the length of the list in the first test; an entry left over from an earlier
        // round would raise it.
        EXPECT_EQ(registry_names_from_head().size(), 10u);
        void *p = default_allocator()->allocate(100, 8).pointer;
        ASSERT_NE(p, nullptr);
        default_allocator()->deallocate(p);
        memory_shutdown();
        expect_every_global_null();
    }
}

// Named allocators that outlive memory shutdown (a system torn down late, a test's own) were listed in a registry
// that is gone: destroying them after start-up has run again must neither touch that registry's old neighbours nor
// the new list.
TEST(Memory, AllocatorsOutlivingShutdownLeaveTheNextRegistryAlone)
{
    memory_startup();
    auto older = std::make_unique<test::TestAllocator>("outliving older");
    auto newer = std::make_unique<test::TestAllocator>("outliving newer");
    auto last = std::make_unique<test::TestAllocator>("outliving last");
    memory_shutdown();
    memory_startup();
    // Taken after the second start-up but before the first destructor, so a name that the
    // destructors remove or add shows up below.
    const std::vector<std::string> listed = registry_names_from_head();
    last.reset(); // the old list's head
    newer.reset(); // linked to last, which is gone
    older.reset();
    EXPECT_EQ(registry_names_from_head(), listed);
    memory_shutdown();
    expect_every_global_null();
}

TEST(MemoryDeathTest, ExhaustedBootstrapHeapStopsStartup)
{
    // The threadsafe style runs the test binary anew for the child, which does the start-up and
    // exits, so this process needs no shutdown. The child must exit with code 1 and print the
    // message; a crash does not pass.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Enough for the heap's own bookkeeping and the first globals, not for all of them.
    EXPECT_EXIT(memory_startup_with_bootstrap_size(4096), ::testing::ExitedWithCode(1),
                "Start-up could not allocate [0-9]+ bytes for \"");
}

} // namespace memory_test
} // namespace ironfern
