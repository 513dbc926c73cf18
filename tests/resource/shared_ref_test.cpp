#include "resource/input_stream.h"
#include "resource/shared_ref.h"

#include "support/test_allocator.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace shared_ref_test {

class DetachedStream : public InputStream {
public:
    explicit DetachedStream(int *destroyed) : m_destroyed(destroyed) {}
    ~DetachedStream() override { ++*m_destroyed; }
    void refill(u32) override {}
    bool ready() override { return true; }

private:
    int *m_destroyed;
};

TEST(SharedRef, DetachGivesUpASoleObjectWithoutDestroyingItAndRefusesASharedOne)
{
    test::TestAllocator a;
    int destroyed = 0;
    int released = 0;
    auto release = [](void *user) { ++*static_cast<int *>(user); };
    SharedRef<InputStream> ref =
        SharedRef<InputStream>::adopt(a.make_new<DetachedStream>(&destroyed), a, release, &released);
    InputStream *object = ref.get();

    SharedRef<InputStream> second = ref;
    EXPECT_EQ(ref.detach(), nullptr); // shared: nothing changes
    EXPECT_EQ(ref.get(), object);
    EXPECT_EQ(ref.use_count(), 2u);
    second.reset();

    EXPECT_EQ(ref.detach(), object);
    EXPECT_FALSE(ref);
    EXPECT_EQ(ref.use_count(), 0u);
    EXPECT_EQ(a.live_blocks(), 1u); // the count cell went, the object stayed
    ref.reset();                    // an empty reference: nothing to drop
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(released, 0); // the callback belongs to the reference, not to the object

    SharedRef<InputStream> again = SharedRef<InputStream>::adopt(object, a);
    again.reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(a.live_blocks(), 0u);
}

} // namespace shared_ref_test
} // namespace ironfern
