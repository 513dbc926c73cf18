/*
 * Checks which name a ResourceManager returns from resolve_name() when explicit overrides and flag
 * overrides redirect it. Flag overrides compete by the priority of their flag, while explicit ones
 * come first, and the result of one redirection is looked up again until a name stands. The table
 * tests build a new manager for each row, and the others change flags and records step by step on
 * one manager and resolve after the changes. Where a lookup or an added record must give a
 * warning, a LogRecorder is alive during the call so that the messages can be counted.
 */
#include "foundation/memory.h"
#include "foundation/thread_registry.h"
#include "log_recorder.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace ironfern {
namespace resource_name_resolution_test {

constexpr u64 TYPE = 0x5555666677778888ull;
constexpr u64 N = 0x1000, M = 0x2000, M2 = 0x2100, NAME_A = 0xa000, NAME_B = 0xb000, NAME_C = 0xc000, NAME_0 = 0xf000;
constexpr u64 FLAG_A = 0xaaaa000000000001ull, FLAG_B = 0xbbbb000000000002ull, FLAG_C = 0xcccc000000000003ull;

// Member order matters: each object is handed to the constructor of a later one, so the allocator
// must come first and the manager last. Destruction runs in reverse, which lets the manager go
// before the loader it refers to.
struct ResolutionFixture : ::testing::Test {
    ProxyAllocator thread_allocator{"test_threads", *default_allocator(), 1};
    ThreadRegistry registry{thread_allocator, "main"};
    ResourceLoader loader{registry, nullptr};
    ResourceManager manager{loader};

    void SetUp() override { manager.register_type(TYPE); }
};

struct Case {
    const char *what;
    // Each record reads as type, name, override name, flag. Their order counts, since the first
    // added wins a tie.
    std::vector<FlagOverrideRecord> flag_overrides;
    // A flag missing from this list has no priority, so its overrides stay inactive. Flag 0 is the
    // exception and applies without being set.
    std::vector<std::pair<u64, i32>> priorities;
    std::vector<std::pair<u64, u64>> overrides;
    u64 name;
    u64 expected;
};

// Priorities of 0 and above make a flag's overrides eligible, and -1 does not. Flag 0 ranks as
// priority 0: FLAG_C at 1 beats it, but FLAG_C at 0 only ties and loses to the earlier record.
// Chaining works across both kinds: N goes to M by explicit override, then M to M2 through FLAG_A.
TEST_F(ResolutionFixture, ResolutionTable)
{
    const Case cases[] = {
        {"the higher of two priorities wins",
         {{TYPE, N, NAME_A, FLAG_A}, {TYPE, N, NAME_B, FLAG_B}}, {{FLAG_A, 5}, {FLAG_B, 7}}, {}, N, NAME_B},
        {"with the higher flag cleared the other applies",
         {{TYPE, N, NAME_A, FLAG_A}, {TYPE, N, NAME_B, FLAG_B}}, {{FLAG_A, 5}}, {}, N, NAME_A},
        {"with both flags cleared the name stands",
         {{TYPE, N, NAME_A, FLAG_A}, {TYPE, N, NAME_B, FLAG_B}}, {}, {}, N, N},
        {"priority 0 applies", {{TYPE, N, NAME_A, FLAG_A}}, {{FLAG_A, 0}}, {}, N, NAME_A},
        {"priority -1 does not apply", {{TYPE, N, NAME_A, FLAG_A}}, {{FLAG_A, -1}}, {}, N, N},
        {"flag 0 applies on its own", {{TYPE, N, NAME_0, 0}}, {}, {}, N, NAME_0},
        {"a flag above 0 beats flag 0", {{TYPE, N, NAME_0, 0}, {TYPE, N, NAME_C, FLAG_C}}, {{FLAG_C, 1}}, {}, N, NAME_C},
        {"a flag at 0 ties with flag 0, the first added wins",
         {{TYPE, N, NAME_0, 0}, {TYPE, N, NAME_C, FLAG_C}}, {{FLAG_C, 0}}, {}, N, NAME_0},
        {"equal priorities: the first added wins",
         {{TYPE, N, NAME_B, FLAG_B}, {TYPE, N, NAME_A, FLAG_A}}, {{FLAG_A, 3}, {FLAG_B, 3}}, {}, N, NAME_B},
        {"an explicit override chains into a flag override",
         {{TYPE, M, M2, FLAG_A}}, {{FLAG_A, 0}}, {{N, M}}, N, M2},
        {"an explicit override beats every flag override of its name",
         {{TYPE, N, NAME_A, FLAG_A}}, {{FLAG_A, 100}}, {{N, M}}, N, M},
        {"the same name and flag twice: the first override name is kept",
         {{TYPE, N, NAME_A, FLAG_A}, {TYPE, N, NAME_B, FLAG_A}}, {{FLAG_A, 1}}, {}, N, NAME_A},
        {"records of unregistered types are ignored", {{TYPE + 1, N, NAME_A, 0}}, {}, {}, N, N},
        {"a name without entries is itself", {}, {}, {}, N, N},
    };
    for (const Case &c : cases) {
        // A new manager per row keeps overrides and priorities from leaking into the next one.
        ResourceManager fresh(loader);
        fresh.register_type(TYPE);
        fresh.add_flag_overrides(c.flag_overrides.data(), u32(c.flag_overrides.size()));
        for (const auto &[flag, priority] : c.priorities)
            fresh.set_override_flag(flag, priority);
        for (const auto &[from, to] : c.overrides)
            fresh.set_override(TYPE, from, to);
        EXPECT_EQ(fresh.resolve_name(TYPE, c.name), c.expected) << c.what;
    }
}

TEST_F(ResolutionFixture, ClearingFlagsStepsBackThroughThePriorities)
{
    const FlagOverrideRecord records[] = {{TYPE, N, NAME_A, FLAG_A}, {TYPE, N, NAME_B, FLAG_B}};
    manager.add_flag_overrides(records, 2);
    manager.set_variant_flag(FLAG_A, 5);
    manager.set_variant_flag(FLAG_B, 7);
    EXPECT_EQ(manager.resolve_name(TYPE, N), NAME_B);
    manager.clear_variant_flag(FLAG_B);
    EXPECT_EQ(manager.resolve_name(TYPE, N), NAME_A);
    // The priority was given through set_variant_flag() and is removed here through
    // clear_override_flag(), so both pairs of calls must act on the same flag state.
    manager.clear_override_flag(FLAG_A);
    EXPECT_EQ(manager.resolve_name(TYPE, N), N);
    EXPECT_EQ(manager.resolve_name(TYPE + 1, N), N);
}

TEST_F(ResolutionFixture, ASharedFlagOverrideStaysUntilBothPartsHaveUnloaded)
{
    const FlagOverrideRecord first[] = {{TYPE, N, NAME_A, FLAG_A}};
    // Same type, name and flag as the first record but another override name. The two share one
    // entry, which keeps NAME_A.
    const FlagOverrideRecord second[] = {{TYPE, N, NAME_B, FLAG_A}};
    manager.set_override_flag(FLAG_A, 0);
    manager.add_flag_overrides(first, 1);
    manager.add_flag_overrides(second, 1);
    EXPECT_EQ(manager.resolve_name(TYPE, N), NAME_A);
    manager.remove_flag_overrides(first, 1);
    // NAME_A stays although its own record was removed, because the second record still holds the
    // shared entry.
    EXPECT_EQ(manager.resolve_name(TYPE, N), NAME_A);
    manager.remove_flag_overrides(second, 1);
    EXPECT_EQ(manager.resolve_name(TYPE, N), N);
    // A record whose flag is no longer listed changes nothing.
    manager.remove_flag_overrides(second, 1);
    EXPECT_EQ(manager.resolve_name(TYPE, N), N);
}

TEST_F(ResolutionFixture, CyclesEndAtTheLastNameWithAWarning)
{
    struct CycleCase {
        const char *what;
        std::vector<std::pair<u64, u64>> overrides;
        u64 expected;
    };
    // Resolution stops before the hop that would revisit a name. For N, M, M2 and back to M, the
    // result is therefore M2.
    const CycleCase cases[] = {
        {"two names pointing at each other", {{N, M}, {M, N}}, M},
        {"a longer loop back to a middle name", {{N, M}, {M, M2}, {M2, M}}, M2},
    };
    for (const CycleCase &c : cases) {
        ResourceManager fresh(loader);
        fresh.register_type(TYPE);
        for (const auto &[from, to] : c.overrides)
            fresh.set_override(TYPE, from, to);
        resource_test::LogRecorder log;
        EXPECT_EQ(fresh.resolve_name(TYPE, N), c.expected) << c.what;
        EXPECT_EQ(fresh.get(TYPE, N), nullptr) << c.what;
        // The count covers both calls above, resolve_name() and get(). ASSERT stops the test here
        // on a mismatch, so that messages()[0] is not read from an empty list.
        ASSERT_EQ(log.messages().size(), 2u) << c.what;
        EXPECT_EQ(log.messages()[0].category, "ResourceManager");
        EXPECT_EQ(log.messages()[0].level, LogLevel::Warning);
    }
    // A chain longer than the hop limit also ends, without a cycle.
    ResourceManager chain(loader);
    chain.register_type(TYPE);
    // Twice as many links as the limit allows, so the limit ends the walk and not the end of the
    // chain. Starting at 1000, each hop adds one, which gives 1000 + MAX_NAME_HOPS.
    for (u64 i = 0; i < 2 * ResourceManager::MAX_NAME_HOPS; ++i)
        chain.set_override(TYPE, 1000 + i, 1001 + i);
    resource_test::LogRecorder log;
    EXPECT_EQ(chain.resolve_name(TYPE, 1000), 1000 + ResourceManager::MAX_NAME_HOPS);
    EXPECT_EQ(log.messages().size(), 1u);
    // A flag-override cycle ends too.
    const FlagOverrideRecord loop[] = {{TYPE, NAME_A, NAME_B, 0}, {TYPE, NAME_B, NAME_A, 0}};
    chain.add_flag_overrides(loop, 2);
    EXPECT_EQ(chain.resolve_name(TYPE, NAME_A), NAME_B);
}

TEST_F(ResolutionFixture, TheThirtyThirdFlagOfANameIsRefusedWithAWarning)
{
    std::vector<FlagOverrideRecord> records;
    // Flags run from 0x100 to 0x120 and override names from 0x5000 to 0x5020. A name takes 32
    // flags, so only the last record, with i = 32, is refused.
    for (u64 i = 0; i < 33; ++i)
        records.push_back({TYPE, N, 0x5000 + i, 0x100 + i});
    resource_test::LogRecorder log;
    manager.add_flag_overrides(records.data(), u32(records.size()));
    ASSERT_EQ(log.messages().size(), 1u);
    // 0x100 + 32 is 0x120, so the warning must name the refused flag, written as 16 hex digits.
    EXPECT_NE(log.messages()[0].text.find("#ID[0000000000000120]"), std::string::npos) << log.messages()[0].text;
    // Giving the refused flag a priority has no effect, as no entry for it exists. Flag 0x100 + 31
    // is the last one accepted and does redirect the name.
    manager.set_override_flag(0x100 + 32, 9);
    EXPECT_EQ(manager.resolve_name(TYPE, N), N);
    manager.set_override_flag(0x100 + 31, 9);
    EXPECT_EQ(manager.resolve_name(TYPE, N), 0x5000u + 31);
    // Removing the refused record finds no slot and leaves the others alone.
    manager.remove_flag_overrides(&records[32], 1);
    EXPECT_EQ(manager.resolve_name(TYPE, N), 0x5000u + 31);
}

} // namespace resource_name_resolution_test
} // namespace ironfern
