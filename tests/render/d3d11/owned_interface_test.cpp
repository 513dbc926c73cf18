// The interface holder releases exactly the references it owns, once, whatever order values move in; a resource
// holder destroyed through its base lets its Direct3D resource go.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - the OwnedInterface tests: make no device.
#include "d3d_device_bench.h"
#include "device_readings.h"
#include "on_each_device.h"

#include "render/d3d11/owned_interface.h"
#include "render/d3d11/resource_object.h"

#include <gtest/gtest.h>

#include <utility>

namespace ironfern::test {
namespace owned_interface_test {

// Counts references like a real interface; the test checks the count instead of freeing.
struct Counted {
    int references = 1;
    int releases = 0;
    void AddRef() { ++references; }
    void Release()
    {
        --references;
        ++releases;
    }
};

TEST(OwnedInterface, releases_what_it_owns_once_and_never_what_it_does_not)
{
    Counted a, b;
    {
        OwnedInterface<Counted> fresh;
        EXPECT_EQ(fresh.get(), nullptr);
        EXPECT_TRUE(fresh.owned());

        OwnedInterface<Counted> holder(&a);
        holder.assign(&b); // the old owned value goes
        EXPECT_EQ(a.releases, 1);
        EXPECT_EQ(holder.get(), &b);

        OwnedInterface<Counted> borrowed(&a, false);
        borrowed.reset(); // not owned: nothing released, back to {null, owned}
        EXPECT_EQ(a.releases, 1);
        EXPECT_EQ(borrowed.get(), nullptr);
        EXPECT_TRUE(borrowed.owned());
    }
    EXPECT_EQ(b.releases, 1); // released when the holder went
    EXPECT_EQ(a.references, 0);
    EXPECT_EQ(b.references, 0);
}

TEST(OwnedInterface, moving_hands_over_the_reference_and_leaves_the_source_borrowing)
{
    Counted a, b;
    {
        OwnedInterface<Counted> source(&a);
        OwnedInterface<Counted> target(&b);
        target = std::move(source);
        EXPECT_EQ(b.releases, 1);
        EXPECT_EQ(target.get(), &a);
        EXPECT_TRUE(target.owned());
        EXPECT_EQ(source.get(), &a); // still readable, no longer released by the source
        EXPECT_FALSE(source.owned());

        // To itself: nothing changes. Reached through a reference, as real self-moves are, so the compiler's
        // self-move warning stays on for the rest of the code.
        OwnedInterface<Counted> &same = target;
        target = std::move(same);
        EXPECT_EQ(a.releases, 0);
        EXPECT_TRUE(target.owned());

        OwnedInterface<Counted> built(std::move(target));
        EXPECT_FALSE(target.owned());
        EXPECT_EQ(a.releases, 0);
    }
    EXPECT_EQ(a.releases, 1);
    EXPECT_EQ(a.references, 0);
}

TEST(OwnedInterface, two_references_to_one_object_end_as_one_and_none_is_lost)
{
    struct Case {
        const char *what;
        bool target_owned, source_owned;
        int released_on_assign; // references released when the source's value arrives
        bool owned_after;
    };
    const Case cases[] = {
        {"both own a reference", true, true, 1, true},
        {"only the target owns", true, false, 0, true},
        {"only the source owns", false, true, 0, true},
        {"neither owns", false, false, 0, false},
    };
    for (const Case &c : cases) {
        Counted object;
        object.references = int(c.target_owned) + int(c.source_owned) + 1; // + 1: a reference held elsewhere
        {
            OwnedInterface<Counted> target(&object, c.target_owned);
            OwnedInterface<Counted> source(&object, c.source_owned);
            target = std::move(source);
            EXPECT_EQ(object.releases, c.released_on_assign) << c.what;
            EXPECT_EQ(target.owned(), c.owned_after) << c.what;
            EXPECT_FALSE(source.owned()) << c.what;
        }
        EXPECT_EQ(object.references, 1) << c.what; // only the outside reference is left
    }
}

TEST(OwnedInterface, detach_gives_the_reference_away)
{
    Counted a;
    {
        OwnedInterface<Counted> holder(&a);
        Counted *taken = holder.detach();
        EXPECT_EQ(taken, &a);
        EXPECT_EQ(holder.get(), &a);
        EXPECT_FALSE(holder.owned());
    }
    EXPECT_EQ(a.releases, 0);
}

class ResourceObjectOnEachDevice : public OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(ResourceObjectOnEachDevice);

TEST_P(ResourceObjectOnEachDevice, destroying_the_holder_releases_its_resource)
{
    D3DDeviceBench bench; // checks that the device left nothing alive
    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    ASSERT_EQ(create_render_device(nullptr, 0, nullptr, 0, &device, nullptr, &context, nullptr), S_OK);
    D3D11_BUFFER_DESC desc{};
    desc.ByteWidth = 256;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_VERTEX_BUFFER;
    ID3D11Buffer *buffer = nullptr;
    ASSERT_EQ(device->CreateBuffer(&desc, nullptr, &buffer), S_OK);
    ResourceObject *holder = new ResourceObject(ResourceObjectKind::buffer, buffer);
    EXPECT_EQ(holder->kind(), ResourceObjectKind::buffer);
    EXPECT_EQ(holder->resource(), buffer);
    EXPECT_EQ(object_counts(device, CpuObjectKind::buffer).live, 1u);
    delete holder;
    EXPECT_EQ(object_counts(device, CpuObjectKind::buffer).live, 0u);
    context->Release();
    device->Release();
}

} // namespace owned_interface_test
} // namespace ironfern::test
