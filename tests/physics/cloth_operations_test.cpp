// A clothing actor's collision planes through a backend that records what it is asked.
#include "physics/cloth_operations.h"
#include "physics/clothing.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ironfern {
namespace cloth_operations_test {

// Drives create, move and destroy of collision planes on a Clothing actor, and checks both the
// actor's own list and the calls that reach the backend. The handle passed around as void * is the
// address of a heap-allocated Plane, so a test can cast it back and read what was last written.
// Releasing a plane only marks it: the storage lasts as long as the backend, and old handles stay
// readable. The collisions array and collision_count are the state that the operations share.
struct Plane {
    Vector3 normal;
    f32 distance;
    bool released = false;
};

class PlaneRecordingBackend final : public ClothingBackend {
public:
    Clothing *create(const u8 *, u32, SceneGraph &, MeshObject *) override { return nullptr; }
    void destroy(Clothing *) override {}
    void update(f32) override {}
    void apply_wind(const VectorFieldSampler *, const VectorField &) override {}
    void set_observer(const Matrix4x4 &) override {}
    ApexRenderer *renderer() override { return nullptr; }
    void *create_collision_plane(Clothing &, const Vector3 &normal, f32 distance) override
    {
        // Each plane has its own allocation, so growth of the vector moves only the owning
        // pointers and handles given out earlier stay valid.
        planes.push_back(std::make_unique<Plane>(Plane{normal, distance}));
        return planes.back().get();
    }
    void set_collision_plane(void *collision, const Vector3 &normal, f32 distance) override
    {
        ++moves;
        static_cast<Plane *>(collision)->normal = normal;
        static_cast<Plane *>(collision)->distance = distance;
    }
    void release_collision(void *collision) override
    {
        ++releases;
        // The plane is marked, not erased, because the test reads it through the old handle and
        // later passes that handle in again.
        static_cast<Plane *>(collision)->released = true;
    }

    std::vector<std::unique_ptr<Plane>> planes;
    int moves = 0, releases = 0;
};

TEST(ClothOperationsTest, DestroyingAPlaneMovesTheLastIntoItsPlace)
{
    PlaneRecordingBackend backend;
    Clothing clothing;
    void *first = create_collision_plane(backend, clothing, {0, 0, 1}, 1.0f);
    void *second = create_collision_plane(backend, clothing, {0, 1, 0}, 2.0f);
    void *third = create_collision_plane(backend, clothing, {1, 0, 0}, 3.0f);
    ASSERT_EQ(clothing.collision_count, 3u);
    EXPECT_EQ(static_cast<Plane *>(second)->distance, 2.0f);

    // From [first, second, third], removing index 0 copies the last entry into the gap and gives
    // [third, second]. Order is not kept, so an index must not be held across a destroy.
    destroy_collision(backend, clothing, first);
    EXPECT_TRUE(static_cast<Plane *>(first)->released);
    ASSERT_EQ(clothing.collision_count, 2u);
    EXPECT_EQ(clothing.collisions[0], third);
    EXPECT_EQ(clothing.collisions[1], second);

    move_collision_plane(backend, clothing, second, {0, 0, -1}, 5.0f);
    EXPECT_EQ(static_cast<Plane *>(second)->distance, 5.0f);
    EXPECT_EQ(static_cast<Plane *>(second)->normal.z, -1.0f);

    // Objects not in the list: the released one, a stranger, null.
    Plane stranger{{0, 0, 1}, 7.0f};
    for (void *unknown : {first, static_cast<void *>(&stranger), static_cast<void *>(nullptr)}) {
        move_collision_plane(backend, clothing, unknown, {1, 0, 0}, 9.0f);
        destroy_collision(backend, clothing, unknown);
    }
    // The single move and release counted here are the valid calls made before the loop; the six
    // calls with unknown handles must be stopped by the list lookup, before the backend.
    EXPECT_EQ(backend.moves, 1);
    EXPECT_EQ(backend.releases, 1);
    EXPECT_EQ(stranger.distance, 7.0f);
    EXPECT_EQ(clothing.collision_count, 2u);

    // Removing third from [third, second] shifts second to index 0, so the next call has to find
    // it by handle.
    destroy_collision(backend, clothing, third);
    destroy_collision(backend, clothing, second);
    EXPECT_EQ(clothing.collision_count, 0u);
    EXPECT_EQ(backend.releases, 3);
}

TEST(ClothOperationsTest, ASeventeenthPlaneIsRefusedWithAWarning)
{
    PlaneRecordingBackend backend;
    Clothing clothing;
    clothing.asset_name = "cape";
    for (u32 i = 0; i < Clothing::MAX_COLLISIONS; ++i)
        ASSERT_NE(create_collision_plane(backend, clothing, {0, 0, 1}, f32(i)), nullptr);
    test::LogLines log;
    EXPECT_EQ(create_collision_plane(backend, clothing, {0, 0, 1}, 16.0f), nullptr);
    EXPECT_EQ(backend.planes.size(), Clothing::MAX_COLLISIONS) << "the backend is not asked";
    EXPECT_EQ(clothing.collision_count, Clothing::MAX_COLLISIONS);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_NE(log.warnings[0].find("cape"), std::string::npos);
    // Room again once one goes.
    destroy_collision(backend, clothing, clothing.collisions[3]);
    EXPECT_NE(create_collision_plane(backend, clothing, {0, 0, 1}, 17.0f), nullptr);
}

TEST(ClothOperationsTest, TheNullBackendMakesNoPlanes)
{
    NullClothingBackend backend;
    Clothing clothing;
    // A null from the backend must not be stored, or an empty handle would take up one of the
    // limited slots.
    EXPECT_EQ(create_collision_plane(backend, clothing, {0, 0, 1}, 1.0f), nullptr);
    EXPECT_EQ(clothing.collision_count, 0u);
}

} // namespace cloth_operations_test
} // namespace ironfern
