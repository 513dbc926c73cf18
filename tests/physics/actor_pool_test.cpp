// Actor records and their handles: ids on first handle, stale handles after free and reuse, the null handle, the
// block scheme, and the release of live records (with their shape information) when the pool goes.
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "physics/actor_pool.h"
#include "physics/shape_info.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace actor_pool_test {

// A bare pointer kept elsewhere (a flow slot) is answered only while it names a live record of the pool.
TEST(ActorPoolTest, FindLiveAnswersOnlyTheStartOfALiveRecordOfThePool)
{
    ProxyAllocator allocator("actor_pool_test", *default_allocator(), 1);
    ActorPool pool(allocator), other_pool(allocator);
    EXPECT_EQ(pool.find_live(nullptr), nullptr) << "no blocks yet";
    Actor *live = pool.allocate();
    Actor *freed = pool.allocate();
    Actor *elsewhere = other_pool.allocate();
    pool.free(freed);
    const Actor stray;
    EXPECT_EQ(pool.find_live(live), live);
    EXPECT_EQ(pool.find_live(freed), nullptr);
    EXPECT_EQ(pool.find_live(live + 5), nullptr) << "never allocated";
    EXPECT_EQ(pool.find_live(reinterpret_cast<const u8 *>(live) + 8), nullptr) << "inside a record";
    EXPECT_EQ(pool.find_live(elsewhere), nullptr);
    EXPECT_EQ(pool.find_live(&stray), nullptr);
    EXPECT_EQ(pool.find_live(nullptr), nullptr);
}

TEST(ActorPoolTest, AHandleOfAFreedAndReusedRecordResolvesNullWhileTheNewActorGetsALargerId)
{
    ProxyAllocator allocator("actor_pool_test", *default_allocator(), 1);
    ActorPool pool(allocator);
    Actor *first = pool.allocate();
    Actor *other = pool.allocate();
    EXPECT_EQ(pool.handle(other).id, 0u); // ids are handed out on first handle, not at allocation
    const PhysicsHandle old = pool.handle(first);
    EXPECT_EQ(old.id, 1u);
    EXPECT_EQ(pool.handle(first).id, 1u);
    EXPECT_EQ(pool.resolve(old), first);

    pool.free(first);
    EXPECT_EQ(first->tag, 0u);
    EXPECT_EQ(pool.resolve(old), nullptr);
    Actor *reused = pool.allocate();
    ASSERT_EQ(reused, first); // the free list is taken first
    EXPECT_EQ(pool.resolve(old), nullptr);
    const PhysicsHandle fresh = pool.handle(reused);
    EXPECT_GT(fresh.id, old.id);
    EXPECT_EQ(pool.resolve(fresh), reused);
    EXPECT_EQ(pool.live(), 2u);

    const PhysicsHandle none = pool.handle(nullptr);
    EXPECT_EQ(none.object, nullptr);
    EXPECT_EQ(none.id, PhysicsHandle::NO_ID);
    EXPECT_EQ(pool.resolve(none), nullptr);

    u8 stored[PhysicsHandle::STORED_SIZE];
    std::memset(stored, 0xab, sizeof(stored));
    fresh.store(stored);
    EXPECT_EQ(stored[12], 0xab); // the last 4 bytes are never written
    EXPECT_EQ(pool.resolve(PhysicsHandle::load(stored)), reused);
}

TEST(ActorPoolTest, RecordsPastABlockComeFromANewBlockAndThePoolReleasesLiveRecordsWithTheirShapeInformation)
{
    ProxyAllocator allocator("actor_pool_test", *default_allocator(), 1);
    {
        ActorPool pool(allocator);
        Actor *records[ActorPool::BLOCK_RECORDS + 1];
        for (Actor *&record : records) {
            record = pool.allocate();
            record->shape_info = allocator.make_new<FixedShapeInfo>(0u);
        }
        EXPECT_EQ(records[ActorPool::BLOCK_RECORDS - 1], records[0] + ActorPool::BLOCK_RECORDS - 1);
        EXPECT_EQ(pool.live(), ActorPool::BLOCK_RECORDS + 1);
        pool.free(records[3]);
        EXPECT_EQ(records[3]->shape_info, nullptr);
    }
    EXPECT_EQ(allocator.total_allocated(), 0u);
}

} // namespace actor_pool_test
} // namespace ironfern
