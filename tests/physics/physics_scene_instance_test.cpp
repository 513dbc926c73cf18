// Units' physics instances: instances of one blob share one shared collection (material overrides applied once) and
// the last destroy frees it; shape overrides set filters and flags but never the trigger state; stored masses come
// out a thousandth, spread by the shapes' volumes; refused collection bytes leave nothing behind.
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "physics/physics_properties.h"
#include "physics/physics_scene_instance.h"
#include "physics/shared_collection_registry.h"
#include "platform/physx/physx.h"
#include "platform/physx/px_collection.h"
#include "support/counting_px_heap.h"
#include "support/log_lines.h"
#include "writers/physx_collection_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace ironfern::physics_scene_instance_test {

using namespace test;
using Bytes = std::vector<u8>;

// Collects the text of what PhysX reports and drops the code, file and line. PhysX keeps a
// reference to the callback, so this object has to outlive the foundation.
struct Reports final : PxErrorCallback {
    std::vector<std::string> messages;
    void reportError(PxErrorCode::Enum, const char *message, const char *, int) override
    {
        messages.push_back(message);
    }
};

u32 id32(const char *name)
{
    return IdString32(name).id;
}

// The unit's hashed name, passed to every instantiation and expected in readable form in warnings
// and refusals.
const u64 UNIT = IdString64("units/crate").id;

// A unit's physics data as instantiation reads it: the two collections and the tables, owned here.
struct Blob {
    Bytes shared;
    Bytes own;
    std::vector<SceneShapeOverride> shape_overrides;
    std::vector<SceneMaterialOverride> material_overrides;
    std::vector<SceneActorSource> actors;

    // Gives a view and copies nothing: the pointers lead into this Blob's vectors, so the Blob
    // must stay alive and its vectors must not be resized while an instance made from it exists.
    // The address of the shared bytes is also the key under which the registry counts references,
    // so two calls on one Blob meet in the same entry, while a copied Blob would not.
    PhysicsSceneSource source() const
    {
        PhysicsSceneSource s;
        s.shared_data = shared.data();
        s.shared_size = u32(shared.size());
        s.own_data = own.data();
        s.own_size = u32(own.size());
        s.shape_overrides = shape_overrides.data();
        s.shape_override_count = u32(shape_overrides.size());
        s.material_overrides = material_overrides.data();
        s.material_override_count = u32(material_overrides.size());
        s.actors = actors.data();
        s.actor_count = u32(actors.size());
        return s;
    }
};

// A collection holding just one material, with id 1, which the shapes in each test's own
// collection refer to. Static and dynamic friction are equal, so a test can tell from differing
// values that an override was applied.
Bytes shared_material(f32 friction)
{
    PhysxCollectionWriter w;
    w.material(1, friction, friction, 0.5f);
    return w.bytes();
}

// The mass goes in as stored, before the thousandth scaling that applies to bodies listed in
// Blob::actors.
CollectionActor body_with(std::vector<CollectionShape> shapes, f32 mass = 1.0f)
{
    CollectionActor body;
    body.dynamic = true;
    body.mass = mass;
    body.shapes = std::move(shapes);
    return body;
}

// Builds a fresh foundation, physics object and registry for each test, with two shape templates
// and one material to override with. Tests compare heap.live with baseline and world.live_blocks()
// with an earlier count to show that nothing is left over.
class PhysicsSceneInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        foundation = PxCreateFoundation(PX_PHYSICS_VERSION, heap, reports);
        ASSERT_NE(foundation, nullptr);
        physics = PxCreateBasePhysics(PX_PHYSICS_VERSION, *foundation, PxTolerancesScale());
        ASSERT_NE(physics, nullptr);
        registry = new SharedCollectionRegistry(world, *physics);
        // Taken once the foundation, physics and registry exist, so a test that destroys all its
        // instances has to come back to exactly this number.
        baseline = heap.live;

        PhysicsMaterial rubber;
        rubber.static_friction = 0.7f;
        rubber.dynamic_friction = 0.6f;
        rubber.restitution = 0.4f;
        rubber.friction_combine_mode = 1;
        rubber.restitution_combine_mode = 7;
        properties.materials.push_back({id32("rubber"), rubber});
        ShapeTemplate trigger;
        trigger.flags = SHAPE_TRIGGER | SHAPE_NOT_QUERIED;
        // Bit 62 of collides_with is set on purpose: it has to survive in the query words and be
        // cleared from the simulation words.
        trigger.filter = {0x4, 0x4000000000000006ull};
        ShapeTemplate ccd;
        ccd.flags = SHAPE_CCD | SHAPE_NOT_SIMULATED | SHAPE_NO_CONTACT_RESPONSE;
        ccd.filter = {0x2, 0x3};
        // Sorted by name, as the properties resource stores them.
        properties.shape_templates.push_back({id32("trigger_query_off"), trigger});
        properties.shape_templates.push_back({id32("ccd_not_simulated"), ccd});
        // The names are hashes whose order is not apparent here, and the lookup halves the table,
        // so the two entries are put in order before use.
        if (properties.shape_templates[0].name > properties.shape_templates[1].name)
            std::swap(properties.shape_templates[0], properties.shape_templates[1]);
    }
    // Releases in the reverse order of creation: the registry refers to the physics object, which
    // refers to the foundation. The null checks matter because a failed ASSERT in SetUp leaves
    // later pointers null, and a test may already have deleted the registry and set it to null.
    void TearDown() override
    {
        delete registry;
        if (physics)
            physics->release();
        if (foundation)
            foundation->release();
    }
    // Made anew on each call from the current members, so it must not be used once a test has
    // deleted the registry.
    PhysicsSceneContext context() { return {world, *physics, *registry, &properties}; }
    // The Blob's own address serves as the instance's data pointer, which lets a test check which
    // blob an instance came from.
    bool instantiate(PhysicsSceneInstance &out, const Blob &blob)
    {
        return instantiate_physics_data(context(), out, blob.source(), &blob, UNIT);
    }
    // Looks an object up by its stored id in this instance's own collection. The result is null
    // both for an unknown id and for an object of another type.
    template <class T> static T *object(const PhysicsSceneInstance &instance, u32 id)
    {
        PxBase *found = instance.collection->find(id);
        return found ? found->is<T>() : nullptr;
    }
    // Asks for one material only, which is enough because these shapes have one each; a shape
    // without any would leave the pointer null.
    static PxMaterial *material_of(PxShape &shape)
    {
        PxMaterial *material = nullptr;
        shape.getMaterials(&material, 1);
        return material;
    }

    // Backs the properties tables only. It is declared before properties, which is built from it
    // and destroyed ahead of it.
    ProxyAllocator allocator{"physics_scene_instance_test", *default_allocator(), 1};
    // The physics world's: instance buffers and the registry's maps.
    ProxyAllocator world{"physics_scene_instance_test_world", *default_allocator(), 1};
    CountingPxHeap heap;
    Reports reports;
    PxFoundation *foundation = nullptr;
    PxPhysics *physics = nullptr;
    SharedCollectionRegistry *registry = nullptr;
    PhysicsProperties properties{allocator};
    i64 baseline = 0;
};

// Two instances are made from one blob and destroyed one after the other. The reference count goes
// 2, 1, 0, and the material has to stay readable until the second destroy.
TEST_F(PhysicsSceneInstanceTest, InstancesOfOneBlobShareItsSharedCollectionAndTheLastDestroyFreesIt)
{
    Blob blob;
    blob.shared = shared_material(0.9f);
    // Material id 1 in the shared collection, stored with friction 0.9 and restitution 0.5, takes
    // the values of the rubber material.
    blob.material_overrides = {{1, id32("rubber")}};
    PhysxCollectionWriter own;
    own.actor(10, body_with({collection_sphere_shape(11, 0.5f, 1)}));
    blob.own = own.bytes();
    blob.actors = {{10, nullptr, 0}};

    PhysicsSceneInstance first, second;
    ASSERT_TRUE(instantiate(first, blob)) << (reports.messages.empty() ? "" : reports.messages.back());
    ASSERT_TRUE(instantiate(second, blob));
    EXPECT_EQ(registry->size(), 1u);
    EXPECT_EQ(registry->reference_count(blob.shared.data()), 2u);
    EXPECT_EQ(first.data, &blob);
    EXPECT_NE(first.collection, second.collection);
    // PhysX deserialises a binary collection in place and requires its memory to start on a
    // 128-byte boundary. The objects live inside this buffer, so it must last as long as the
    // collection.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.buffer) % 128, 0u);

    PxShape &first_shape = *object<PxShape>(first, 11);
    PxShape &second_shape = *object<PxShape>(second, 11);
    PxMaterial *shared = material_of(first_shape);
    ASSERT_NE(shared, nullptr);
    // Both shapes point at the very same material object, while the bodies compared next are
    // separate, one per instance.
    EXPECT_EQ(material_of(second_shape), shared);
    EXPECT_NE(object<PxRigidDynamic>(first, 10), object<PxRigidDynamic>(second, 10));
    // The named material's values and modes (1: min, any value past 2: max) replace the stored ones.
    EXPECT_EQ(shared->getStaticFriction(), 0.7f);
    EXPECT_EQ(shared->getDynamicFriction(), 0.6f);
    EXPECT_EQ(shared->getRestitution(), 0.4f);
    EXPECT_EQ(shared->getFrictionCombineMode(), PxCombineMode::eMIN);
    EXPECT_EQ(shared->getRestitutionCombineMode(), PxCombineMode::eMAX);

    destroy_physics_data(context(), first);
    EXPECT_EQ(first.collection, nullptr);
    EXPECT_EQ(first.buffer, nullptr);
    EXPECT_EQ(registry->reference_count(blob.shared.data()), 1u);
    EXPECT_EQ(material_of(second_shape), shared);
    // Read after the first instance is gone, to show that its destroy released neither the shared
    // collection nor the override values in it.
    EXPECT_EQ(shared->getStaticFriction(), 0.7f);

    destroy_physics_data(context(), second);
    EXPECT_EQ(registry->size(), 0u);
    EXPECT_EQ(registry->reference_count(blob.shared.data()), 0u);
    EXPECT_EQ(physics->getNbMaterials(), 0u);
    EXPECT_EQ(heap.live, baseline);
    // Deleted here, ahead of TearDown, because the registry's maps hold blocks of world until
    // then. Setting the pointer to null keeps TearDown's delete harmless.
    delete registry;
    registry = nullptr;
    EXPECT_EQ(world.live_blocks(), 0u) << "both buffers and the maps' blocks went back";
    EXPECT_TRUE(reports.messages.empty());
}

// Three shapes on two bodies get a trigger template, a CCD template and the name 0. The test then
// compares shape flags, both sets of filter words and the body's CCD flag.
TEST_F(PhysicsSceneInstanceTest, ShapeOverridesSetFiltersAndFlagsButNeverTheTriggerState)
{
    Blob blob;
    blob.shared = shared_material(0.5f);
    PhysxCollectionWriter own;
    // Serves as the pattern for all three shapes; its id 0 is replaced in each copy. The 0x77 in
    // both filters marks stored data, so a shape still showing it was not overridden.
    CollectionShape stored = collection_box_shape(0, {0.5f, 0.5f, 0.5f}, 1);
    stored.simulation_filter[0] = 0x77;
    stored.query_filter[0] = 0x77;
    CollectionShape a = stored, b = stored, c = stored;
    a.id = 11, b.id = 21, c.id = 22;
    own.actor(10, body_with({a}));
    own.actor(20, body_with({b, c}));
    blob.own = own.bytes();
    blob.shape_overrides = {{11, id32("trigger_query_off")}, {21, id32("ccd_not_simulated")}, {22, 0}};

    LogLines log;
    PhysicsSceneInstance instance;
    ASSERT_TRUE(instantiate(instance, blob));
    // Only the trigger template causes a warning. The CCD template is applied without a message,
    // and name 0 is not reported as an absent template.
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0], std::string("Physics: Shape template `") + format_id32(IdString32("trigger_query_off")) +
                                   "` used as physics scene shape override in `" +
                                   format_id64(IdString64("units/crate")) + "` specifies the trigger flag. Ignored.");

    // The 64-bit masks are spread over four words: low and high half of is, then low and high half
    // of collides_with. For shape 11, collides_with 0x4000000000000006 becomes 0x6 and 0x40000000
    // in the query words. In the simulation words that high half is 0, and the 0x40000000 in word
    // 1 is bit 62 of is.
    struct Case {
        u32 shape;
        PxU8 flags;
        PxFilterData query;
        PxFilterData simulation;
        bool ccd;
    };
    const PxU8 SIM = PxShapeFlag::eSIMULATION_SHAPE, QUERY = PxShapeFlag::eSCENE_QUERY_SHAPE,
               SHOWN = PxShapeFlag::eVISUALIZATION;
    const Case cases[] = {
        // Trigger template: no trigger, still simulated, query off; contact response (bit 62 of is) added, the
        // callback bit (62 of collides_with) cleared from the simulation words only.
        {11, PxU8(SIM | SHOWN), {0x4, 0, 0x6, 0x40000000}, {0x4, 0x40000000, 0x6, 0}, false},
        // CCD without contact response: bit 63 of is, not simulated, the body asks for CCD.
        {21, PxU8(QUERY | SHOWN), {0x2, 0, 0x3, 0}, {0x2, 0x80000000, 0x3, 0}, true},
        // Template name 0: no override at all.
        {22, PxU8(SIM | QUERY | SHOWN), {0x77, 0, 0, 0}, {0x77, 0, 0, 0}, true},
    };
    for (const Case &k : cases) {
        PxShape *shape = object<PxShape>(instance, k.shape);
        ASSERT_NE(shape, nullptr) << k.shape;
        EXPECT_EQ(shape->getFlags().bits(), k.flags) << k.shape;
        EXPECT_EQ(shape->getQueryFilterData(), k.query) << k.shape;
        EXPECT_EQ(shape->getSimulationFilterData(), k.simulation) << k.shape;
        // CCD belongs to the body, not the shape. Shape 22 has no override of its own, yet expects
        // true because it shares body 20 with shape 21, whose template asks for CCD.
        EXPECT_EQ(shape->getActor()->is<PxRigidBody>()->getRigidBodyFlags().isSet(PxRigidBodyFlag::eENABLE_CCD), k.ccd)
            << k.shape;
    }
    destroy_physics_data(context(), instance);
    EXPECT_EQ(heap.live, baseline);
}

// Bodies named in the blob's actor list get a thousandth of their stored mass, and their inertia
// is worked out again from the shapes. The list also names a static actor, a shape and an unknown
// id, which must not make instantiation fail.
TEST_F(PhysicsSceneInstanceTest, StoredMassesComeOutAThousandthWithInertiaFromTheShapes)
{
    Blob blob;
    blob.shared = shared_material(0.5f);
    PhysxCollectionWriter own;
    // A unit cube of stored mass 2000 and a unit sphere of stored mass 500, whatever inertia they were stored with.
    own.actor(10, body_with({collection_box_shape(11, {0.5f, 0.5f, 0.5f}, 1)}, 2000.0f));
    own.actor(20, body_with({collection_sphere_shape(21, 1.0f, 1)}, 500.0f));
    CollectionActor kinematic = body_with({collection_box_shape(31, {1.0f, 0.5f, 0.25f}, 1)}, 3000.0f);
    // A kinematic body is rescaled like the others: 3000 becomes 3.
    kinematic.body_flags = PxRigidBodyFlag::eKINEMATIC;
    own.actor(30, kinematic);
    // Not marked dynamic, so id 40 names an actor that has no mass to scale.
    CollectionActor ground;
    ground.shapes = {collection_box_shape(41, {5.0f, 5.0f, 1.0f}, 1)};
    own.actor(40, ground);
    blob.own = own.bytes();
    // Ids that name no body are passed over.
    blob.actors = {{10, nullptr, 0}, {20, nullptr, 0}, {30, nullptr, 0},
                   {40, nullptr, 0}, {11, nullptr, 0}, {99, nullptr, 0}};

    PhysicsSceneInstance instance;
    ASSERT_TRUE(instantiate(instance, blob));
    struct Case {
        u32 body;
        f32 mass;
        PxVec3 inertia;
    };
    // The box of body 30 has half extents 1, 0.5 and 0.25, so its sides are 2, 1 and 0.5. With
    // mass 3 the inertia is 3 * 1.25 / 12 = 0.3125, 3 * 4.25 / 12 = 1.0625 and 3 * 5 / 12 = 1.25.
    // Three different values show that each axis is computed for itself.
    const Case cases[] = {
        {10, 2.0f, PxVec3(2.0f * 2.0f / 12.0f)}, // m (a² + b²) / 12 for sides 1
        {20, 0.5f, PxVec3(0.4f * 0.5f)},         // 2/5 m r²
        {30, 3.0f, PxVec3(3.0f * (1.0f + 0.25f) / 12.0f, 3.0f * (4.0f + 0.25f) / 12.0f, 3.0f * (4.0f + 1.0f) / 12.0f)},
    };
    for (const Case &k : cases) {
        PxRigidDynamic *body = object<PxRigidDynamic>(instance, k.body);
        ASSERT_NE(body, nullptr) << k.body;
        // Tolerances are relative to the expected value, so light and heavy bodies are held to the
        // same precision.
        EXPECT_NEAR(body->getMass(), k.mass, k.mass * 1e-5f) << k.body;
        const PxVec3 inertia = body->getMassSpaceInertiaTensor();
        // Principal axes may come in any order: compare sorted.
        f32 got[3] = {inertia.x, inertia.y, inertia.z}, want[3] = {k.inertia.x, k.inertia.y, k.inertia.z};
        std::sort(got, got + 3);
        std::sort(want, want + 3);
        for (u32 i = 0; i < 3; ++i)
            EXPECT_NEAR(got[i], want[i], want[i] * 1e-4f) << k.body << " axis " << i;
    }
    destroy_physics_data(context(), instance);
    EXPECT_EQ(heap.live, baseline);
}

// Tries three sources that must be refused: foreign own bytes, own bytes one short, and foreign
// shared bytes. After each, every count has to be back where it was before the attempt.
TEST_F(PhysicsSceneInstanceTest, RefusedCollectionBytesLeaveTheInstanceEmptyAndNothingAlive)
{
    Blob good;
    good.shared = shared_material(0.5f);
    PhysxCollectionWriter own;
    own.actor(10, body_with({collection_sphere_shape(11, 0.5f, 1)}));
    good.own = own.bytes();
    const Bytes foreign = {'S', 'E', 'B', 'D', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes truncated(good.own.begin(), good.own.end() - 1);
    const Bytes foreign_shared(40, 0xee);
    // Each source starts as the good one and has a single part replaced. They hold bare pointers,
    // so good and the three byte vectors must outlive the loop.
    PhysicsSceneSource sources[3] = {good.source(), good.source(), good.source()};
    sources[0].own_data = foreign.data(), sources[0].own_size = u32(foreign.size());
    sources[1].own_data = truncated.data(), sources[1].own_size = u32(truncated.size());
    sources[2].shared_data = foreign_shared.data(), sources[2].shared_size = u32(foreign_shared.size());

    // Another instance of the good blob keeps its shared collection alive throughout.
    PhysicsSceneInstance keeper;
    // With the keeper holding one reference, a refusal that forgets to give back its own shows as
    // a count of 2, and one that releases too often shows as 0 or an empty registry. Without it
    // both mistakes would be harder to tell apart.
    ASSERT_TRUE(instantiate(keeper, good));
    const i64 with_keeper = heap.live;
    const u64 blocks_with_keeper = world.live_blocks();
    for (const PhysicsSceneSource &source : sources) {
        // The fixture's messages pile up over its lifetime, so they are cleared to count just this
        // attempt's single report.
        reports.messages.clear();
        PhysicsSceneInstance instance;
        EXPECT_FALSE(instantiate_physics_data(context(), instance, source, &good, UNIT));
        EXPECT_EQ(instance.collection, nullptr);
        EXPECT_EQ(instance.buffer, nullptr);
        ASSERT_EQ(reports.messages.size(), 1u);
        EXPECT_NE(reports.messages[0].find(std::string("`") + format_id64(IdString64("units/crate")) + "` refused"),
                  std::string::npos)
            << reports.messages[0];
        // For the third source the shared bytes lie at another address, so a leftover entry for
        // them would make the size 2.
        EXPECT_EQ(registry->size(), 1u);
        EXPECT_EQ(registry->reference_count(good.shared.data()), 1u);
        EXPECT_EQ(heap.live, with_keeper);
        EXPECT_EQ(world.live_blocks(), blocks_with_keeper);
    }
    destroy_physics_data(context(), keeper);
    EXPECT_EQ(registry->size(), 0u);
    EXPECT_EQ(heap.live, baseline);
}

} // namespace ironfern::physics_scene_instance_test
